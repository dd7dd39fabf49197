#include <boost/asio/this_coro.hpp>

#include "plateforme/empreinte.hpp"
#include "plateforme/json/ecriture.hpp"
#include "plateforme/lancement.hpp"
#include "plateforme/texte.hpp"
#include "plateforme/http/demande.hpp"
#include "application/serveur.hpp"

namespace tabloire {

namespace asio = boost::asio;
using plateforme::Echange;

namespace {

constexpr std::size_t limiteEtat = 1024 * 1024;
constexpr std::size_t limiteDemande = 4096;

// The body of POST /touche.
struct DemandeTouche {
    std::string machine;
    std::string touche;
};

constexpr auto champsJSON(const DemandeTouche*) {
    using namespace plateforme::json;
    return std::tuple{champ("machine", &DemandeTouche::machine), champ("touche", &DemandeTouche::touche)};
}

// The body of POST /musique.
struct DemandeMusique {
    std::string commande;
    std::string lecteur;
    std::string media;
};

constexpr auto champsJSON(const DemandeMusique*) {
    using namespace plateforme::json;
    return std::tuple{champ("commande", &DemandeMusique::commande), champ("lecteur", &DemandeMusique::lecteur),
                      champ("media", &DemandeMusique::media)};
}

}  // namespace

serveur::serveur(plateforme::Journal& j, plateforme::Travaux& t, Horloges horloges)
    : depot(std::move(horloges.monotone)),
      musique(std::make_unique<ClientMA>("http://127.0.0.1:8095", "")),
      journal(j),
      travaux(t),
      horloge(std::move(horloges.murale)) {}

std::shared_ptr<const plateforme::TableDesRoutes> serveur::routes() {
    auto table = std::make_shared<plateforme::TableDesRoutes>();
    table->ajouter("POST /etat", [this](Echange& e) { return recevoirEtat(e); });
    table->ajouter("POST /musique", [this](Echange& e) { return commanderMusique(e); });
    table->ajouter("POST /touche", [this](Echange& e) { return appuyerTouche(e); });
    table->ajouter("GET /icone/{nom}", [this](Echange& e) { return servirIcone(e); });
    table->ajouter("GET /api/vue", [this](Echange& e) { return servirVue(e); });
    table->ajouter("GET /flux", [this](Echange& e) { return ServirFlux(e); });
    table->ajouter("GET /sante", [this](Echange& e) { return servirSante(e); });
    return table;
}

asio::awaitable<void> serveur::recevoirEtat(Echange& e) {
    if (!jetonEtat.empty()) {
        std::string_view autorisation = e.entete("Authorization");
        constexpr std::string_view porteur = "Bearer ";
        bool admis = autorisation.size() > porteur.size() &&
                     plateforme::egauxSansCasse(autorisation.substr(0, porteur.size()), porteur) &&
                     plateforme::egauxEnTempsConstant(autorisation.substr(porteur.size()), jetonEtat);
        if (!admis) {
            co_await e.repondreTexte(401, "jeton refusé");
            co_return;
        }
    }
    EtatPousse etat;
    if (!co_await plateforme::lireDemande(e, limiteEtat, "état illisible : ", etat)) co_return;
    depot.Poser(std::move(etat));
    diffuseur.Signaler();
    co_await e.repondreVide(204);
}

asio::awaitable<void> serveur::appuyerTouche(Echange& e) {
    if (co_await plateforme::refuserHorsEcran(e)) co_return;
    if (!machines) {
        co_await e.repondreTexte(503, "aucune machine déclarée");
        co_return;
    }
    DemandeTouche demande;
    if (!co_await plateforme::lireDemande(e, limiteDemande, "demande illisible : ", demande)) co_return;
    auto appui = co_await machines->Appuyer(std::move(demande.machine), std::move(demande.touche));
    if (!appui) {
        const auto& erreur = appui.erreur();
        unsigned statut = erreur.est(machines::ErrInconnue) ? 400 : erreur.est(machines::ErrInjoignable) ? 409 : 502;
        co_await e.repondreTexte(statut, erreur.texte());
        co_return;
    }
    co_await e.repondreVide(202);
}

asio::awaitable<void> serveur::commanderMusique(Echange& e) {
    if (co_await plateforme::refuserHorsEcran(e)) co_return;
    DemandeMusique demande;
    if (!co_await plateforme::lireDemande(e, limiteDemande, "demande illisible : ", demande)) co_return;
    // The music server may take its 3 s: off the I/O thread.
    auto echec = co_await commandes->executer([this, &demande] {
        return demande.commande == "jouer" ? musique->Jouer(demande.lecteur, demande.media)
                                           : musique->Commander(demande.lecteur, demande.commande);
    });
    if (echec) {
        unsigned statut = echec->est(ErrDemandeInvalide) ? 400 : echec->est(ErrJetonAbsent) ? 503 : 502;
        co_await e.repondreTexte(statut, echec->texte());
        co_return;
    }
    // Every page refreshes a moment later, when the player shows its new state.
    plateforme::apres(co_await asio::this_coro::executor, durees.reveilMusique, diffuseur.signal());
    co_await e.repondreVide(204);
}

asio::awaitable<void> serveur::servirIcone(Echange& e) {
    constexpr std::string_view suffixe = ".png";
    std::string_view nom = e.parametre("nom");
    std::shared_ptr<const plateforme::json::Octets> png;
    if (machines && nom.ends_with(suffixe)) png = machines->Icone(nom.substr(0, nom.size() - suffixe.size()));
    if (!png) {
        co_await e.repondreTexte(404, "404 page not found");
        co_return;
    }
    plateforme::ReponseHTTP r;
    r.entetes = {{"Content-Type", "image/png"}, {"Cache-Control", "public, max-age=31536000, immutable"}};
    r.corps.assign(png->begin(), png->end());
    co_await e.repondre(std::move(r));
}

asio::awaitable<void> serveur::servirSante(Echange& e) {
    plateforme::ReponseHTTP r;
    r.entetes = {{"Content-Type", "application/json"}};
    r.corps = "{\"etat\":\"ok\"}\n";
    co_await e.repondre(std::move(r));
}

asio::awaitable<void> serveur::servirVue(Echange& e) {
    // The view asks every source, some of which block: off the I/O thread.
    auto corps = co_await travaux.executer([this] {
        std::string json = plateforme::json::versJSON(vue());
        json.push_back('\n');
        return json;
    });
    plateforme::ReponseHTTP r;
    r.entetes = {{"Content-Type", "application/json"}};
    r.corps = std::move(corps);
    co_await e.repondre(std::move(r));
}

}  // namespace tabloire
