#pragma once
// The music server's visualiser relay as the screen's page reaches it: GET
// /visualiseur hands the page the relay's address and the token it
// authenticates with; GET /essai/trames serves recorded relay frames of real
// music for the page's self-test.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "musique/musique.hpp"
#include "plateforme/http/http.hpp"

namespace tabloire {

// The relay's WebSocket address from the music server's base address: one
// trailing "/" off, "http" becomes "ws" (so "https" becomes "wss"), any other
// base gets "ws" in front, then "/milkdrop_visualizer".
std::string relaisDe(std::string_view base);

// Screen only (403 otherwise), 503 without a token; else the offset in
// milliseconds, the token and the relay's address, never cached.
boost::asio::awaitable<void> servirVisualiseur(plateforme::Echange& e, const ClientMA& musique,
                                               std::int64_t decalageMs);

// 43 relay frames of real music at 44.1 kHz, to any client.
boost::asio::awaitable<void> servirTramesDEssai(plateforme::Echange& e);

}  // namespace tabloire
