#pragma once
// POST /musique: the screen's music commands.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "musique/musique.hpp"
#include "plateforme/http/http.hpp"
#include "plateforme/travaux.hpp"

namespace tabloire {

// Screen only. Runs the command on `commandes` (the music server may take
// its 3 s, 10 s to start a favourite) and answers 204, then wakes the pages
// `reveil` later, when the player shows its new state; 400 for a request the
// client refuses, 503 without a token, 502 for a failure of the music server.
boost::asio::awaitable<void> commanderMusique(plateforme::Echange& e, ClientMA& musique,
                                              plateforme::Travaux& commandes,
                                              const std::function<void()>& signaler,
                                              std::chrono::nanoseconds reveil);

}  // namespace tabloire
