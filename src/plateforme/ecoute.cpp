/*
 * Turns a listening address given as text into an open TCP acceptor, then runs the loop that takes
 * connections from it. The text is split into host and port, resolved to an endpoint, and that
 * endpoint is opened, bound and listened on; a failure at any of these steps comes back as an
 * error with French text. The accept loop is a coroutine that starts one handler per connection,
 * each on its own strand, and ends only on an error it does not consider temporary.
 */
#include "plateforme/ecoute.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "plateforme/lancement.hpp"
#include "plateforme/texte.hpp"

namespace tabloire::plateforme {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Accept errors worth retrying: the process or the machine is short of descriptors or memory, the
// peer left before it was accepted, or the call was interrupted. ENFILE, the system-wide file
// table being full, is compared by its raw value beside asio's named errors.
bool manqueTemporaire(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::interrupted || ec == asio::error::try_again ||
           (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

std::string texteErreurSysteme(const error_code& ec) {
    if (ec == asio::error::address_in_use) return "adresse déjà utilisée";
    if (ec == asio::error::access_denied) return "permission refusée";
    if (ec.category() == boost::system::system_category() && ec.value() == EADDRNOTAVAIL)
        return "adresse absente de cette machine";
    return ec.message();
}

}  // namespace

// The two parts are views into `adresse`, so they must not outlive its characters. The port is not
// checked here and may be empty.
Resultat<HoteEtPort> hoteEtPort(std::string_view adresse) {
    if (adresse.starts_with('[')) {
        auto fin = adresse.find(']');
        if (fin == std::string_view::npos) return Erreur(fmt::format("adresse {} : « ] » manquant", adresse));
        if (fin + 1 >= adresse.size() || adresse[fin + 1] != ':')
            return Erreur(fmt::format("adresse {} : port manquant", adresse));
        // "[::1]:80" has its bracket at index 4, which gives host "::1" and port "80", without the
        // brackets.
        return HoteEtPort{adresse.substr(1, fin - 1), adresse.substr(fin + 2)};
    }
    auto deuxPoints = adresse.rfind(':');
    if (deuxPoints == std::string_view::npos) return Erreur(fmt::format("adresse {} : port manquant", adresse));
    HoteEtPort h{adresse.substr(0, deuxPoints), adresse.substr(deuxPoints + 1)};
    // The split is at the last colon, so "::1:80" leaves "::1" as host: an IPv6 address is
    // accepted only in brackets.
    if (h.hote.find(':') != std::string_view::npos) return Erreur(fmt::format("adresse {} : trop de deux-points", adresse));
    return h;
}

// Puts the real port in place of a port written as zeros: "[::]:0" with 8080 becomes "[::]:8080".
// Any other address, or a `port` of 0, gives the text back unchanged.
std::string adresseEcoutee(std::string_view adresse, unsigned short port) {
    auto morceaux = hoteEtPort(adresse);
    if (!morceaux || morceaux->port.empty() || morceaux->port.find_first_not_of('0') != std::string_view::npos ||
        port == 0)
        return std::string(adresse);
    return fmt::format("{}{}", adresse.substr(0, adresse.size() - morceaux->port.size()), port);
}

// A name is resolved synchronously, so this can block the calling thread; the local io_context
// serves only to construct the resolver.
Resultat<tcp::endpoint> pointDEcoute(std::string_view adresse) {
    auto morceaux = hoteEtPort(adresse);
    if (!morceaux) return morceaux.erreur();
    std::string_view hote = morceaux->hote;
    std::string_view port = morceaux->port;
    unsigned short numero = 0;
    {
        unsigned long valeur = 0;
        bool numerique = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (numerique) {
            auto [fin, ec] = std::from_chars(port.data(), port.data() + port.size(), valeur);
            // Both tests are needed: "70000" parses but exceeds 65535, while a longer run of
            // digits can overflow the parse itself.
            if (ec != std::errc() || valeur > 65535)
                return Erreur(fmt::format("adresse {} : port {} invalide", adresse, guillemets(port)));
        } else {
            // A service name ("http") is resolved like a host.
            asio::io_context io;
            tcp::resolver resolveur(io);
            error_code e;
            auto resultats = resolveur.resolve(std::string(hote.empty() ? "::" : hote), std::string(port),
                                               tcp::resolver::passive, e);
            if (e || resultats.empty())
                return Erreur(fmt::format("adresse {} : port {} inconnu", adresse, guillemets(port)));
            valeur = resultats.begin()->endpoint().port();
        }
        numero = static_cast<unsigned short>(valeur);
    }
    // ":8080" becomes [::]:8080, the unspecified address that `ouvrirEcoute` takes to mean every
    // interface.
    if (hote.empty()) return tcp::endpoint(tcp::v6(), numero);
    error_code e;
    auto ip = asio::ip::make_address(std::string(hote), e);
    if (!e) return tcp::endpoint(ip, numero);
    asio::io_context io;
    tcp::resolver resolveur(io);
    auto resultats = resolveur.resolve(std::string(hote), "", e);
    if (e || resultats.empty()) return Erreur(fmt::format("adresse {} : hôte {} inconnu", adresse, guillemets(hote)));
    // Like the usual listeners: the first IPv4 address of the name, else the first one.
    std::optional<asio::ip::address> choisie;
    for (const auto& r : resultats) {
        if (r.endpoint().address().is_v4()) {
            choisie = r.endpoint().address();
            break;
        }
    }
    if (!choisie) choisie = resultats.begin()->endpoint().address();
    return tcp::endpoint(*choisie, numero);
}

std::string adresseDe(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

Resultat<tcp::acceptor> ouvrirEcoute(const asio::any_io_executor& ex, std::string_view adresse) {
    auto point = pointDEcoute(adresse);
    if (!point) return point.erreur();
    auto erreur = [&](std::string_view etape, const error_code& ec) {
        return Erreur(fmt::format("écoute tcp {} : {} : {}", adresse, etape, texteErreurSysteme(ec)));
    };
    tcp::endpoint p = *point;
    // True for an empty host and for a literal "[::]"; only these may fall back to IPv4, as a
    // specific IPv6 address has no equivalent there.
    bool toutes = p.address().is_v6() && p.address().is_unspecified();
    tcp::acceptor a(ex);
    error_code ec;
    a.open(p.protocol(), ec);
    if (ec && toutes) {
        // No IPv6 on this host: every IPv4 interface then.
        p = tcp::endpoint(tcp::v4(), p.port());
        ec.clear();
        a.open(p.protocol(), ec);
    }
    if (ec) return erreur("ouverture", ec);
    // Must come before bind. The system's default may restrict the socket to IPv6, so it is set
    // explicitly for IPv4 clients to be accepted too.
    if (toutes && p.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(p, ec);
    if (ec) return erreur("bind", ec);
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return erreur("listen", ec);
    return a;
}

// `accepteur` and `journal` are held by reference and must outlive the coroutine. Closing the
// acceptor makes the pending accept fail with an error that is not temporary, which ends the loop.
asio::awaitable<Erreur> accepter(tcp::acceptor& accepteur, Accueil accueil, Journal& journal, std::string nom) {
    auto ex = accepteur.get_executor();
    std::string tache = nom + " : connexion";
    std::chrono::milliseconds attente{0};
    for (;;) {
        auto [ec, socket] = co_await accepteur.async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!manqueTemporaire(ec)) co_return Erreur(fmt::format("acceptation : {}", texteErreurSysteme(ec)));
            // The wait doubles from 5 ms up to one second: 5, 10, 20 … 640, then 1000. Without it,
            // a lack of descriptors would make the loop spin, since the waiting connection fails
            // again at once.
            attente = attente.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(attente * 2, std::chrono::milliseconds(1000));
            journal.ecrire(nom, ": acceptation :", texteErreurSysteme(ec), "; nouvel essai dans", dureeCompacte(attente));
            asio::steady_timer t(ex, attente);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        attente = std::chrono::milliseconds(0);
        socket.set_option(tcp::no_delay(true), ec);
        // Taken before the socket is moved away: the order in which the arguments of one call are
        // evaluated is not fixed.
        auto brin = socket.get_executor();
        lancer(brin, accueil(std::move(socket)), journal, tache);
    }
}

}  // namespace tabloire::plateforme
