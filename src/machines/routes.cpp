/*
 * Turns two HTTP requests into calls on the registry, whose pointer may be null. A JSON body
 * naming a machine and a key becomes a press, and the error the registry gives back chooses the
 * status; a name ending in ".png" becomes an icon lookup, and every way of finding nothing ends in
 * the same 404.
 */
#include "machines/routes.hpp"

#include "plateforme/http/demande.hpp"

namespace tabloire::machines {

namespace {

struct DemandeTouche {
    std::string machine;
    std::string touche;
};

constexpr auto champsJSON(const DemandeTouche*) {
    using namespace plateforme::json;
    return std::tuple{champ("machine", &DemandeTouche::machine), champ("touche", &DemandeTouche::touche)};
}

}  // namespace

boost::asio::awaitable<void> appuyerTouche(plateforme::Echange& e, Registre* registre) {
    const bool refusee = co_await plateforme::refuserHorsEcran(e);
    // Nothing is answered here: a true result means the request was dealt with inside the call.
    if (refusee) co_return;
    if (!registre) {
        co_await e.repondreTexte(503, "aucune machine déclarée");
        co_return;
    }
    DemandeTouche demande;
    const bool lue = co_await plateforme::lireDemande(e, plateforme::limiteCommandeEcran, "demande illisible : ", demande);
    if (!lue) co_return;
    auto appui = co_await registre->Appuyer(std::move(demande.machine), std::move(demande.touche));
    if (!appui) {
        const auto& erreur = appui.erreur();
        // Tested in turn, so an error of neither kind falls to 502 and is not blamed on the
        // request.
        unsigned statut = erreur.est(ErrInconnue) ? 400 : erreur.est(ErrInjoignable) ? 409 : 502;
        co_await e.repondreTexte(statut, erreur.texte());
        co_return;
    }
    co_await e.repondreVide(202);
}

boost::asio::awaitable<void> servirIcone(plateforme::Echange& e, const Registre* registre) {
    constexpr std::string_view suffixe = ".png";
    std::string_view nom = e.parametre("nom");
    std::shared_ptr<const plateforme::json::Octets> png;
    // "abc.png" looks up "abc"; without the suffix `png` stays null.
    if (registre && nom.ends_with(suffixe)) png = registre->Icone(nom.substr(0, nom.size() - suffixe.size()));
    if (!png) {
        co_await e.repondreTexte(404, "404 page not found");
        co_return;
    }
    plateforme::ReponseHTTP r;
    r.entetes = {{"Content-Type", "image/png"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Cache-Control", "public, max-age=31536000, immutable"}};
    r.corps.assign(png->begin(), png->end());
    co_await e.repondre(std::move(r));
}

}  // namespace tabloire::machines
