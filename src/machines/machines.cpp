#include "machines/machines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "plateforme/texte.hpp"
#include "protocole/protocole.hpp"

namespace machines {

namespace asio = boost::asio;
using plateforme::Erreur;

plateforme::Resultat<Jetons> LireJetons(std::string_view s) {
    Jetons jetons;
    std::size_t numero = 0;
    while (true) {
        ++numero;
        auto fin = s.find(';');
        std::string_view piece = plateforme::sansBlancs(s.substr(0, fin));
        if (!piece.empty()) {
            auto egal = piece.find('=');
            if (egal == std::string_view::npos)
                return Erreur(fmt::format("JETONS_MACHINES : entrée {} sans « = »", numero));
            std::string_view nom = plateforme::sansBlancs(piece.substr(0, egal));
            std::string_view jeton = plateforme::sansBlancs(piece.substr(egal + 1));
            if (auto faute = protocole::VerifierNom(nom)) return faute->envelopper("JETONS_MACHINES : ");
            if (jeton.empty()) return Erreur(fmt::format("JETONS_MACHINES : « {} » sans jeton", nom));
            jetons[std::string(nom)] = std::string(jeton);
        }
        if (fin == std::string_view::npos) break;
        s.remove_prefix(fin + 1);
    }
    return jetons;
}

Registre::Registre(Jetons jetons, std::function<void()> prevenir, plateforme::Journal& journal)
    : jetons_(std::move(jetons)), prevenir_(prevenir ? std::move(prevenir) : std::function<void()>([] {})), journal_(journal) {}

std::unique_ptr<Registre> NouveauRegistre(Jetons jetons, std::function<void()> prevenir,
                                          plateforme::Journal& journal) {
    return std::make_unique<Registre>(std::move(jetons), std::move(prevenir), journal);
}

asio::awaitable<Erreur> Registre::Servir(asio::ip::tcp::acceptor ecouteur) {
    for (;;) {
        auto [ec, connexion] = co_await ecouteur.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Erreur(fmt::format("acceptation : {}", ec.message()));
        // Admission comes with the registry's connection life; until then a
        // connection is closed at once.
        boost::system::error_code e;
        connexion.close(e);
    }
}

}  // namespace machines
