/*
 * Serves one music command from the screen, in strict order: the screen check, the reading of the
 * request, the player call, then the answer. A failed check or reading ends the coroutine before
 * the player is touched.
 */
#include "musique/routes.hpp"

#include <boost/asio/this_coro.hpp>

#include "plateforme/http/demande.hpp"
#include "plateforme/lancement.hpp"

namespace tabloire {

namespace {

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

boost::asio::awaitable<void> commanderMusique(plateforme::Echange& e, ClientMA& musique,
                                              plateforme::Travaux& commandes,
                                              const std::function<void()>& signaler,
                                              std::chrono::nanoseconds reveil) {
    const bool refusee = co_await plateforme::refuserHorsEcran(e);
    if (refusee) co_return;
    DemandeMusique demande;
    const bool lue = co_await plateforme::lireDemande(e, plateforme::limiteCommandeEcran, "demande illisible : ", demande);
    if (!lue) co_return;
    // Captures by reference hold because this coroutine stays suspended, with demande in its
    // frame, until executer has finished. Only "jouer" uses media; any other command goes to
    // Commander as it was sent.
    auto commander = [&musique, &demande] {
        return demande.commande == "jouer" ? musique.Jouer(demande.lecteur, demande.media)
                                           : musique.Commander(demande.lecteur, demande.commande);
    };
    auto echec = co_await commandes.executer(std::move(commander));
    if (echec) {
        // Tested in order, with 502 for whatever matches neither: a missing token gives 503.
        unsigned statut = echec->est(ErrDemandeInvalide) ? 400 : echec->est(ErrJetonAbsent) ? 503 : 502;
        co_await e.repondreTexte(statut, echec->texte());
        co_return;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    // Scheduled before the answer is written, so the delay does not include sending it.
    plateforme::apres(ex, reveil, signaler);
    co_await e.repondreVide(204);
}

}  // namespace tabloire
