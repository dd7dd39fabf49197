#pragma once
// A request comes from the screen itself exactly when its TCP peer is a
// loopback address. No header is consulted.

#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "plateforme/http/http.hpp"

namespace tabloire::plateforme {

bool estLocale(const Echange& requete);
bool estLocale(const boost::asio::ip::address& ip);
// The peer written as "ip:port" ("[v6%zone]:port"): false when it does not parse.
bool estLocale(std::string_view pair);

}  // namespace tabloire::plateforme
