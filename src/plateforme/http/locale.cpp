/*
 * Decides whether a peer address is loopback; the request and text forms both end in the address
 * form, which holds the rule.
 */
#include "plateforme/http/locale.hpp"

#include <charconv>
#include <string>

#include "plateforme/ecoute.hpp"

namespace tabloire::plateforme {

bool estLocale(const boost::asio::ip::address& ip) {
    if (ip.is_v4()) return ip.to_v4().is_loopback();
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

bool estLocale(const Echange& requete) { return estLocale(requete.pair().address()); }

bool estLocale(std::string_view pair) {
    auto morceaux = hoteEtPort(pair);
    if (!morceaux) return false;
    std::string_view hote = morceaux->hote;
    std::string_view port = morceaux->port;
    unsigned numero = 0;
    auto [fin, ec] = std::from_chars(port.data(), port.data() + port.size(), numero);
    // `fin` must reach the end of the text: from_chars stops at the x of "80x" without an error.
    if (port.empty() || ec != std::errc() || fin != port.data() + port.size() || numero > 65535) return false;
    boost::system::error_code e;
    auto ip = boost::asio::ip::make_address(std::string(hote), e);  // accepts a %zone on IPv6
    if (e) return false;
    return estLocale(ip);
}

}  // namespace tabloire::plateforme
