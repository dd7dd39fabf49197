#include "etat/routes.hpp"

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

}  // namespace

boost::asio::awaitable<void> recevoirEtat(plateforme::Echange& e, Depot& depot,
                                          const std::function<void()>& signaler, std::string_view jeton) {
    if (!jeton.empty() && !porteJeton(e, jeton)) {
        co_await e.repondreTexte(401, "jeton refusé");
        co_return;
    }
    EtatPousse etat;
    if (!co_await plateforme::lireDemande(e, limiteEtat, "état illisible : ", etat)) co_return;
    depot.Poser(std::move(etat));
    signaler();
    co_await e.repondreVide(204);
}

}  // namespace tabloire
