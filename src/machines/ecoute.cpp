/*
 * Turns the settings into a running machine port, or into a result without a registry. Address,
 * tokens, certificate and socket are tried in that order, and the first that is empty or fails
 * ends the function, so a registry is present only when all of them passed. The accept loop then
 * runs with references to the registry and the journal, which must both outlive it.
 */
#include "machines/ecoute.hpp"

#include "plateforme/ecoute.hpp"
#include "plateforme/lancement.hpp"

namespace tabloire::machines {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> servirMachines(Registre& registre, asio::ip::tcp::acceptor ecouteur,
                                     std::shared_ptr<protocole::ServeurTls> tls, plateforme::Journal& journal) {
    plateforme::Erreur fin = co_await registre.Servir(std::move(ecouteur), std::move(tls));
    journal.ecrire("machines :", fin.texte());
}

}  // namespace

EcouteMachines ecouterMachines(const asio::any_io_executor& ex, std::string_view adresse, std::string_view jetons,
                               std::function<void()> prevenir, plateforme::Journal& journal, Durees durees,
                               plateforme::HorlogeMurale horloge, const ReglagesTls& reglagesTls) {
    EcouteMachines r;
    if (adresse.empty()) return r;
    auto table = LireJetons(jetons);
    if (!table) {
        r.erreur = table.erreur();
        return r;
    }
    if (table->empty()) return r;
    std::shared_ptr<protocole::ServeurTls> tls;
    // One path alone is enough to come here, so a half-filled setting is put to charger instead of
    // opening the port in clear.
    if (!reglagesTls.certificat.empty() || !reglagesTls.cle.empty()) {
        auto charge = protocole::ServeurTls::charger(reglagesTls.certificat, reglagesTls.cle, reglagesTls.clairAdmis,
                                                     horloge ? horloge() : std::chrono::system_clock::now());
        if (!charge) {
            r.erreur = charge.erreur();
            return r;
        }
        tls = std::move(*charge);
        r.empreinte = tls->empreinte;
    }
    auto ecouteur = plateforme::ouvrirEcoute(ex, adresse);
    if (!ecouteur) {
        r.erreur = ecouteur.erreur();
        return r;
    }
    boost::system::error_code ec;
    // Asked of the socket, because an address with port 0 lets the system choose.
    r.port = ecouteur->local_endpoint(ec).port();
    r.registre = NouveauRegistre(std::move(*table), std::move(prevenir), ex, journal, std::move(durees),
                                 std::move(horloge));
    // The task refers to the registry itself, not to `r`: moving the result to the caller leaves
    // that object in place.
    plateforme::lancer(ex, servirMachines(*r.registre, std::move(*ecouteur), std::move(tls), journal), journal, "machines");
    return r;
}

}  // namespace tabloire::machines
