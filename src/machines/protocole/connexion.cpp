/*
 * Carries outgoing lines from any thread to the one task that writes them, and brings each result
 * back to its sender. envoyer puts the line in file_ with a one-place reply channel, then waits on
 * that channel; ecrivain takes the lines in order, writes them and answers. The first failed write
 * fills rupture_, and later lines are answered with that text unwritten. demarrer must have run
 * for queued lines to be written, and fermer ends the loop by closing the queue.
 */
#include "machines/protocole/connexion.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "plateforme/delai.hpp"
#include "plateforme/lancement.hpp"
#include "plateforme/texte.hpp"

namespace tabloire::protocole {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Heartbeats and presses: a machine that lets this many lines wait is not
// reading, and its writes are failing one after the other anyway.
constexpr std::size_t capaciteFile = 32;

}  // namespace

// Where the writer tells the sender how its line went.
struct Connexion::Retour {
    explicit Retour(const asio::any_io_executor& ex) : canal(ex, 1) {}
    asio::experimental::concurrent_channel<void(error_code, std::string)> canal;
};

struct Connexion::Envoi {
    Envoi(std::string l, std::shared_ptr<Retour> r) : ligne(std::move(l)), retour(std::move(r)) {}
    // A line dropped unwritten (connection closed) still answers its sender.
    ~Envoi() {
        if (!repondu) retour->canal.close();
    }
    void repondre(std::string echec) {
        // The reply channel has one place, so try_send keeps the answer even when the sender is
        // not waiting yet. An empty text means the line was written.
        repondu = true;
        retour->canal.try_send(error_code{}, std::move(echec));
    }
    std::string ligne;
    std::shared_ptr<Retour> retour;
    bool repondu = false;
};

Connexion::Connexion(asio::ip::tcp::socket socket) : Connexion(Flux(std::move(socket))) {}

// file_ takes its executor from flux_, so flux_ has to be initialised first.
Connexion::Connexion(Flux flux) : flux_(std::move(flux)), file_(flux_.socket().get_executor(), capaciteFile) {}

void Connexion::demarrer(std::chrono::nanoseconds delaiEcriture, plateforme::Journal& journal, std::string nom) {
    plateforme::lancer(flux_.socket().get_executor(), ecrivain(shared_from_this(), delaiEcriture), journal, std::move(nom));
}

asio::awaitable<void> Connexion::ecrivain(std::shared_ptr<Connexion> soi, std::chrono::nanoseconds delai) {
    asio::steady_timer minuterie(soi->socket().get_executor());
    for (;;) {
        auto [ec, envoi] = co_await soi->file_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (!soi->rupture_.empty()) {
            envoi->repondre(soi->rupture_);
            continue;
        }
        auto ecrit = co_await soi->flux_.ecrire(minuterie, std::chrono::steady_clock::now() + delai,
                                                asio::buffer(envoi->ligne));
        if (ecrit.delaiDepasse && ecrit.erreur) {
            soi->rupture_ = "écriture : délai de " + plateforme::dureeCompacte(delai) + " dépassé";
        } else if (ecrit.erreur) {
            soi->rupture_ = "écriture : " + ecrit.erreur.message();
        } else {
            envoi->repondre({});
            continue;
        }
        // A failed write may have left half a line on the wire, so nothing may follow it. The
        // shutdown also ends a read in progress, while the descriptor stays open for the reading
        // task.
        error_code ignore;
        soi->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignore);
        envoi->repondre(soi->rupture_);
    }
}

asio::awaitable<plateforme::Echec> Connexion::envoyer(std::shared_ptr<Connexion> connexion, std::string ligne) {
    auto retour = std::make_shared<Retour>(connexion->socket().get_executor());
    {
        // The inner block drops this reference before the wait. If it lived on, an Envoi discarded
        // by the queue would never be destroyed and its sender would wait forever.
        auto envoi = std::make_shared<Envoi>(std::move(ligne), retour);
        // try_send does not wait: a full queue (32 lines) or a closed one refuses at once. Setting
        // repondu then skips the close in the destructor, as nobody will listen.
        if (!connexion->file_.try_send(error_code{}, envoi)) {
            envoi->repondu = true;
            co_return plateforme::Erreur("connexion remplacée ou perdue");
        }
    }
    // Not holding the connection while waiting: a closed connection must be
    // free to go, and its dropped lines then answer.
    connexion.reset();
    auto [ec, echec] = co_await retour->canal.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return plateforme::Erreur("connexion remplacée ou perdue");
    if (!echec.empty()) co_return plateforme::Erreur(std::move(echec));
    co_return std::nullopt;
}

void Connexion::fermer() {
    asio::post(socket().get_executor(), [soi = shared_from_this()] {
        error_code ignore;
        soi->socket().close(ignore);
        soi->file_.close();
    });
}

}  // namespace tabloire::protocole
