#include "etat/routes.hpp"

#include <optional>
#include <string>

#include "plateforme/empreinte.hpp"
#include "plateforme/http/demande.hpp"
#include "plateforme/texte.hpp"

namespace tabloire {

namespace {

bool porteJeton(const plateforme::Echange& e, std::string_view jeton) {
    std::string_view autorisation = e.entete("Authorization");
    constexpr std::string_view porteur = "Bearer ";
    return autorisation.size() > porteur.size() &&
           plateforme::egauxSansCasse(autorisation.substr(0, porteur.size()), porteur) &&
           plateforme::egauxEnTempsConstant(autorisation.substr(porteur.size()), jeton);
}

// Decodes the body and, when it is a state, stores it; the reason otherwise.
// Runs on a worker: a megabyte to decode, or the old state to free, takes
// milliseconds that no other request waits for.
std::optional<std::string> poserEtat(const plateforme::CorpsLu& corps, Depot& depot) {
    EtatPousse etat;
    auto erreur = plateforme::decoderCorps(corps, limiteEtat, etat);
    if (erreur) return erreur;
    depot.Poser(std::move(etat));
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> recevoirEtat(plateforme::Echange& e, Depot& depot, plateforme::Travaux& travaux,
                                          const std::function<void()>& signaler, std::string_view jeton) {
    if (!jeton.empty() && !porteJeton(e, jeton)) {
        co_await e.repondreTexte(401, "jeton refusé");
        co_return;
    }
    auto corps = co_await e.lireCorps(limiteEtat);
    auto poser = [&corps, &depot] { return poserEtat(corps, depot); };
    auto erreur = co_await travaux.executer(std::move(poser));
    if (erreur) {
        co_await e.repondreTexte(400, "état illisible : " + *erreur);
        co_return;
    }
    signaler();
    co_await e.repondreVide(204);
}

}  // namespace tabloire
