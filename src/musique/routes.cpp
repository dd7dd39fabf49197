/*
 * Turns one request of the screen into one blocking call on the music client: the caller is
 * checked, the body is read into a small record, the call runs on the `commandes` pool, and an
 * error becomes an HTTP status. A step that fails ends the coroutine there, so `signaler` is
 * scheduled for successful commands only.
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
    if (co_await plateforme::refuserHorsEcran(e)) co_return;
    DemandeMusique demande;
    if (!co_await plateforme::lireDemande(e, plateforme::limiteCommandeEcran, "demande illisible : ", demande)) co_return;
    // The lambda holds references into this coroutine's frame, which stays alive because the call
    // is awaited here.
    auto echec = co_await commandes.executer([&musique, &demande] {
        return demande.commande == "jouer" ? musique.Jouer(demande.lecteur, demande.media)
                                           : musique.Commander(demande.lecteur, demande.commande);
    });
    if (echec) {
        unsigned statut = echec->est(ErrDemandeInvalide) ? 400 : echec->est(ErrJetonAbsent) ? 503 : 502;
        co_await e.repondreTexte(statut, echec->texte());
        co_return;
    }
    // Asked for before the 204 is written, so the wake does not hang on that write.
    plateforme::apres(co_await boost::asio::this_coro::executor, reveil, signaler);
    co_await e.repondreVide(204);
}

}  // namespace tabloire
