#include "machines/ecoute.hpp"

#include "plateforme/ecoute.hpp"
#include "plateforme/lancement.hpp"

namespace machines {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> servirMachines(Registre& registre, asio::ip::tcp::acceptor ecouteur,
                                     plateforme::Journal& journal) {
    plateforme::Erreur fin = co_await registre.Servir(std::move(ecouteur));
    journal.ecrire("machines :", fin.texte());
}

}  // namespace

EcouteMachines ecouterMachines(const asio::any_io_executor& ex, std::string_view adresse, std::string_view jetons,
                               std::function<void()> prevenir, plateforme::Journal& journal, Durees durees,
                               plateforme::HorlogeMurale horloge) {
    EcouteMachines r;
    if (adresse.empty()) return r;
    auto table = LireJetons(jetons);
    if (!table) {
        r.erreur = table.erreur();
        return r;
    }
    if (table->empty()) return r;
    auto ecouteur = plateforme::ouvrirEcoute(ex, adresse);
    if (!ecouteur) {
        r.erreur = ecouteur.erreur();
        return r;
    }
    boost::system::error_code ec;
    r.port = ecouteur->local_endpoint(ec).port();
    r.registre = NouveauRegistre(std::move(*table), std::move(prevenir), ex, journal, std::move(durees),
                                 std::move(horloge));
    plateforme::lancer(ex, servirMachines(*r.registre, std::move(*ecouteur), journal), journal, "machines");
    return r;
}

}  // namespace machines
