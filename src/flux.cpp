/*
 * Wakes the open event streams when something has changed. Signaler puts a token in the one-place
 * channel of each subscriber, and each ServirFlux coroutine waits at once on its channel, a
 * keep-alive timer and its socket. The event text is fixed, so signals that pile up can merge into
 * one without loss. mu_ guards the set of raw queue pointers, whose owners are the Abonnement
 * objects.
 */
#include "flux.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "serveur.hpp"

namespace tabloire {

namespace asio = boost::asio;
using boost::system::error_code;

// Room for one signal, in a thread-safe channel: Signaler sends from its caller's thread, whatever
// executor the stream runs on.
struct FileReveil {
    explicit FileReveil(const asio::any_io_executor& ex) : canal(ex, 1) {}
    asio::experimental::concurrent_channel<void(error_code)> canal;
};

Diffuseur::Abonnement::Abonnement(Diffuseur& diffuseur, std::unique_ptr<FileReveil> file)
    : diffuseur_(diffuseur), file_(std::move(file)) {}

// Runs before the member file_ is destroyed, so the set never holds a pointer to a freed queue.
Diffuseur::Abonnement::~Abonnement() { diffuseur_.desabonner(*file_); }

Diffuseur::Abonnement Diffuseur::abonner(const asio::any_io_executor& ex) {
    auto file = std::make_unique<FileReveil>(ex);
    {
        std::lock_guard verrou(mu_);
        abonnes_.insert(file.get());
    }
    // Built directly in the caller's variable: no temporary is destroyed here, which would
    // unsubscribe the queue at once.
    return Abonnement(*this, std::move(file));
}

// Takes the same lock as Signaler's loop, so no signal can be under way on the queue when it is
// closed and then freed.
void Diffuseur::desabonner(FileReveil& file) {
    std::lock_guard verrou(mu_);
    abonnes_.erase(&file);
    file.canal.close();
}

void Diffuseur::Signaler() {
    std::lock_guard verrou(mu_);
    for (FileReveil* file : abonnes_) {
        // Full queue: the pending signal already stands for this one.
        file->canal.try_send(error_code{});
    }
}

std::size_t Diffuseur::nombre() const {
    std::lock_guard verrou(mu_);
    return abonnes_.size();
}

namespace {

constexpr std::string_view evenementEtat = "event: etat\ndata: 1\n\n";
constexpr std::string_view battement = ": battement\n\n";

}  // namespace

asio::awaitable<void> serveur::ServirFlux(plateforme::Echange& e) {
    // (Headers built apart: g++ 12 cannot keep an initializer list across co_await.)
    plateforme::Entetes entetes;
    entetes.emplace_back("Content-Type", "text/event-stream");
    entetes.emplace_back("Cache-Control", "no-cache");
    entetes.emplace_back("Connection", "keep-alive");
    bool ouvert = co_await e.commencerFlux(std::move(entetes));
    if (!ouvert) co_return;

    auto ex = co_await asio::this_coro::executor;
    auto abonnement = diffuseur.abonner(ex);
    auto& canal = abonnement.file().canal;
    // The keep-alive keeps its own rhythm: an event does not postpone it.
    asio::steady_timer minuterie(ex);
    auto prochain = std::chrono::steady_clock::now() + durees.battementFlux;
    minuterie.expires_at(prochain);
    char octet;

    for (;;) {
        // wait_for_one cancels the two other waits once one completes. In the result, element 0 is
        // the order of completion, then come the errors of the channel (1), the timer (2) and the
        // read (3). Cancelling the timer's wait leaves its expiry as set, so the next turn resumes
        // the same deadline.
        auto premier = co_await asio::experimental::make_parallel_group(
                           canal.async_receive(asio::deferred), minuterie.async_wait(asio::deferred),
                           e.socket().async_read_some(asio::buffer(&octet, 1), asio::deferred))
                           .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        std::size_t gagnant = std::get<0>(premier)[0];
        if (gagnant == 2) {
            if (std::get<3>(premier)) break;  // the client has gone
            continue;                         // bytes from the client mean nothing here
        }
        if (gagnant == 0) {
            if (std::get<1>(premier)) break;
            if (!co_await e.ecrireFlux(evenementEtat)) break;
        } else {
            if (std::get<2>(premier)) break;
            // Added to the previous deadline, not to the present time: with a period of 10 s,
            // beats fall due at 10, 20 and 30 s even if a write was slow.
            prochain += durees.battementFlux;
            minuterie.expires_at(prochain);
            if (!co_await e.ecrireFlux(battement)) break;
        }
    }
    minuterie.cancel();
    // The subscription ends with `abonnement`: queue removed and closed.
}

}  // namespace tabloire
