// Presses made on the screen: the rules (Regles::appuyer) number the press and
// give its "appui" line; the write's end is reported back to them, which arms
// the press's first deadline or ends it as Etape::sansNouvelles.

#include "machines/machines.hpp"
#include "machines/regles.hpp"

namespace tabloire::machines {

namespace asio = boost::asio;
using plateforme::Erreur;

asio::awaitable<plateforme::Resultat<std::uint64_t>> Registre::Appuyer(std::string nom, std::string id) {
    AppuiDepose depot{std::uint64_t{0}, {}};
    {
        std::lock_guard verrou(mu_);
        depot = regles_->appuyer(nom, id, horloge());
        minuter(depot.decisions);
    }
    if (!depot.numero) co_return depot.numero;
    plateforme::Echec echec = co_await executer(std::move(depot.decisions));
    if (echec) co_return Erreur(ErrInjoignable).envelopper("", " : " + echec->texte());
    co_return depot.numero;
}

}  // namespace tabloire::machines
