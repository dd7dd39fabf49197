/*
 * Connects the HTTP routes to the server's state. A pushed state is checked for its token, read up
 * to a limit, decoded, stored in `depot` and then announced through `diffuseur`; the view is
 * computed on request and sent as JSON. Handlers are coroutines that answer through the Echange
 * they are given, and each refusal answers and returns before anything is stored.
 */
#include <boost/asio/this_coro.hpp>

#include "plateforme/empreinte.hpp"
#include "plateforme/json_ecriture.hpp"
#include "plateforme/json_lecture.hpp"
#include "plateforme/texte.hpp"
#include "serveur.hpp"

namespace tabloire {

namespace asio = boost::asio;
using plateforme::Echange;

namespace {

constexpr std::size_t limiteEtat = 1024 * 1024;

}  // namespace

serveur::serveur(plateforme::Journal& j, plateforme::Travaux& t, Horloges horloges)
    : depot(std::move(horloges.monotone)), journal(j), travaux(t), horloge(std::move(horloges.murale)) {}

// The handlers hold a bare `this`, so the server must outlive the table it returns.
std::shared_ptr<const plateforme::TableDesRoutes> serveur::routes() {
    auto table = std::make_shared<plateforme::TableDesRoutes>();
    table->ajouter("POST /etat", [this](Echange& e) { return recevoirEtat(e); });
    table->ajouter("GET /api/vue", [this](Echange& e) { return servirVue(e); });
    table->ajouter("GET /flux", [this](Echange& e) { return ServirFlux(e); });
    table->ajouter("GET /sante", [this](Echange& e) { return servirSante(e); });
    return table;
}

asio::awaitable<void> serveur::recevoirEtat(Echange& e) {
    if (!jetonEtat.empty()) {
        std::string_view autorisation = e.entete("Authorization");
        constexpr std::string_view porteur = "Bearer ";
        // The size test comes first: it keeps both substr calls in range and refuses a bare
        // "Bearer " with nothing after it. The scheme ignores case, so "bearer abc" has "abc"
        // compared with the token.
        bool admis = autorisation.size() > porteur.size() &&
                     plateforme::egauxSansCasse(autorisation.substr(0, porteur.size()), porteur) &&
                     plateforme::egauxEnTempsConstant(autorisation.substr(porteur.size()), jetonEtat);
        if (!admis) {
            co_await e.repondreTexte(401, "jeton refusé");
            co_return;
        }
    }
    auto corps = co_await e.lireCorps(limiteEtat);
    if (corps.erreur) {
        co_await e.repondreTexte(400, "état illisible : " + corps.erreur->texte());
        co_return;
    }
    EtatPousse etat;
    if (auto erreur = plateforme::json::decoder(corps.octets, etat)) {
        // A text that ends too early in a body over the limit was cut by that limit, so the answer
        // names the 1048576 bytes instead of a puzzling syntax error. An over-long body that still
        // decodes is not refused here.
        std::string texte = erreur->finPrematuree && corps.depasse
                                ? "corps de la requête de plus de " + std::to_string(limiteEtat) + " octets"
                                : erreur->message;
        co_await e.repondreTexte(400, "état illisible : " + texte);
        co_return;
    }
    // Stored before the signal, so that whoever it wakes can already find the new state.
    depot.Poser(std::move(etat));
    diffuseur.Signaler();
    co_await e.repondreVide(204);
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
        // Both the view and its conversion to JSON run on a worker, so what vue() touches must
        // bear being used off the I/O thread.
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
