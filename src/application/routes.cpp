// The route table, in its order of registration. Each route's handler lives
// with its capability; the router picks the most specific pattern, whatever
// the order.

#include "application/application.hpp"
#include "ecran/flux.hpp"
#include "ecran/vue.hpp"
#include "etat/routes.hpp"
#include "machines/routes.hpp"
#include "musique/routes.hpp"
#include "musique/visualiseur.hpp"
#include "page/routes.hpp"

namespace tabloire {

using plateforme::Echange;

namespace {

// GET /sante: the server answers, nothing else is checked.
boost::asio::awaitable<void> servirSante(Echange& e) {
    plateforme::ReponseHTTP r;
    r.entetes = {{"Content-Type", "application/json"}};
    r.corps = "{\"etat\":\"ok\"}\n";
    co_await e.repondre(std::move(r));
}

}  // namespace

std::shared_ptr<const plateforme::TableDesRoutes> Application::routes() {
    auto t = std::make_shared<plateforme::TableDesRoutes>();
    t->ajouter("POST /etat",
               [this](Echange& e) { return recevoirEtat(e, depot_, poussees_, signaler_, configuration_.jetonEtat); });
    t->ajouter("POST /musique", [this](Echange& e) {
        return commanderMusique(e, musique_, commandes_, signaler_, durees_.reveilMusique);
    });
    t->ajouter("POST /touche", [this](Echange& e) { return machines::appuyerTouche(e, machines_.get()); });
    t->ajouter("GET /icone/{nom}", [this](Echange& e) { return machines::servirIcone(e, machines_.get()); });
    t->ajouter("GET /api/vue", [this](Echange& e) { return servirVue(e, vues_, travaux_); });
    t->ajouter("GET /flux", [this](Echange& e) { return ServirFlux(e, diffuseur_, durees_.battementFlux); });
    t->ajouter("GET /visualiseur",
               [this](Echange& e) { return servirVisualiseur(e, musique_, configuration_.decalage); });
    t->ajouter("GET /essai/trames", servirTramesDEssai);
    t->ajouter("GET /sante", servirSante);
    t->ajouter("GET /", [this](Echange& e) { return page::servirPage(e, vues_, pages_, travaux_, journal_); });
    return t;
}

}  // namespace tabloire
