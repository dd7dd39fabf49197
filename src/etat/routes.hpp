#pragma once
// POST /etat: the workstation pushes its whole state.

#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "etat/etat.hpp"
#include "plateforme/http/http.hpp"
#include "plateforme/travaux.hpp"

namespace tabloire {

inline constexpr std::size_t limiteEtat = 1024 * 1024;  // bytes of a pushed body

// Replaces the stored state with the pushed one, wakes the pages and answers
// 204; 400 "état illisible : …" leaves the stored state as it was. With
// `jeton` not empty, the push must carry it as a bearer token (401 otherwise).
// The body is decoded on `travaux`, off the I/O threads.
boost::asio::awaitable<void> recevoirEtat(plateforme::Echange& e, Depot& depot, plateforme::Travaux& travaux,
                                          const std::function<void()>& signaler, std::string_view jeton);

}  // namespace tabloire
