#pragma once
// The machines' HTTP routes: POST /touche and GET /icone/{nom}.

#include <boost/asio/awaitable.hpp>

#include "machines/machines.hpp"
#include "plateforme/http/http.hpp"

namespace tabloire::machines {

// Screen only. Presses a key: 202 once the press has gone out; 503 without
// a machine port (`registre` null), 400 for an unknown key, 409 for a machine
// out of reach, 502 when the press could not be sent.
boost::asio::awaitable<void> appuyerTouche(plateforme::Echange& e, Registre* registre);

// The PNG of a fingerprint, "<empreinte>.png", cached for good by the browser.
boost::asio::awaitable<void> servirIcone(plateforme::Echange& e, const Registre* registre);

}  // namespace tabloire::machines
