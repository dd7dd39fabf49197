#include "ecran/flux.hpp"

#include <atomic>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "plateforme/http/http.hpp"

namespace tabloire {

namespace asio = boost::asio;
using boost::system::error_code;

struct FileReveil {
    explicit FileReveil(const asio::any_io_executor& ex) : canal(ex, 1) {}
    // Wakes the stream; one pending wake-up at most.
    asio::experimental::concurrent_channel<void(error_code)> canal;
    // A change event is due: the wake-ups that find it already set coalesce.
    std::atomic<bool> changement{false};
};

Diffuseur::Abonnement::Abonnement(Diffuseur& diffuseur, std::unique_ptr<FileReveil> file)
    : diffuseur_(diffuseur), file_(std::move(file)) {}

Diffuseur::Abonnement::~Abonnement() { diffuseur_.desabonner(*file_); }

Diffuseur::Abonnement Diffuseur::abonner(const asio::any_io_executor& ex) {
    auto file = std::make_unique<FileReveil>(ex);
    {
        std::lock_guard verrou(mu_);
        abonnes_.insert(file.get());
    }
    return Abonnement(*this, std::move(file));
}

void Diffuseur::desabonner(FileReveil& file) {
    std::lock_guard verrou(mu_);
    abonnes_.erase(&file);
    file.canal.close();
}

void Diffuseur::Signaler() {
    // Counted before any page is woken, and after the change it announces
    // was stored: a view assembled from a later count holds the change.
    signaux_.fetch_add(1, std::memory_order_seq_cst);
    std::lock_guard verrou(mu_);
    for (FileReveil* file : abonnes_) {
        file->changement.store(true, std::memory_order_release);
        // A full queue: the pending wake-up already stands for this one.
        file->canal.try_send(error_code{});
    }
}

std::size_t Diffuseur::nombre() const {
    std::lock_guard verrou(mu_);
    return abonnes_.size();
}

namespace {

constexpr std::string_view evenementEtat = "event: etat\ndata: 1\n\n";
constexpr std::string_view texteBattement = ": battement\n\n";

}  // namespace

namespace {

// One open stream. Besides the writer (the handler's own coroutine, the only
// one that writes) it has two pending operations, on the connection's strand:
// the keep-alive clock and a read that notices the client's departure. They
// are plain callbacks, lighter than coroutines for a thousand idle streams;
// each holds the state until it has run.
struct EtatFlux : std::enable_shared_from_this<EtatFlux> {
    EtatFlux(FileReveil& f, asio::ip::tcp::socket& s, std::chrono::nanoseconds p)
        : file(f), socket(s), minuterie(s.get_executor()), periode(p) {}

    FileReveil& file;
    asio::ip::tcp::socket& socket;
    asio::steady_timer minuterie;
    std::chrono::nanoseconds periode;
    std::chrono::steady_clock::time_point prochain;
    bool battementDu = false;
    bool fini = false;  // once set, the callbacks touch nothing but this state
    char poubelle[16];

    void reveiller() { file.canal.try_send(error_code{}); }

    // The keep-alive keeps its own rhythm: an event does not postpone it.
    void battre() {
        minuterie.expires_at(prochain);
        minuterie.async_wait([soi = shared_from_this()](error_code ec) {
            if (ec || soi->fini) return;
            soi->prochain += soi->periode;
            soi->battementDu = true;
            soi->reveiller();
            soi->battre();
        });
    }

    // Bytes from the client mean nothing here; its end ends the stream.
    void guetter() {
        socket.async_read_some(asio::buffer(poubelle), [soi = shared_from_this()](error_code ec, std::size_t) {
            if (soi->fini) return;
            if (ec) {
                soi->fini = true;
                soi->minuterie.cancel();
                soi->reveiller();
                return;
            }
            soi->guetter();
        });
    }

    void arreter() {
        fini = true;
        minuterie.cancel();
        error_code ignore;
        socket.cancel(ignore);
    }
};

}  // namespace

asio::awaitable<void> ServirFlux(plateforme::Echange& e, Diffuseur& diffuseur, std::chrono::nanoseconds battement) {
    // (Headers built apart: g++ 12 cannot keep an initializer list across co_await.)
    plateforme::Entetes entetes;
    entetes.emplace_back("Content-Type", "text/event-stream");
    entetes.emplace_back("Cache-Control", "no-cache");
    entetes.emplace_back("Connection", "keep-alive");
    // Subscribed before the headers leave: a client that pushes as soon as it
    // sees them must get that change's event.
    // Runs on the connection's strand, like the callbacks below.
    auto ex = co_await asio::this_coro::executor;
    auto abonnement = diffuseur.abonner(ex);
    bool ouvert = co_await e.commencerFlux(std::move(entetes));
    if (!ouvert) co_return;

    auto flux = std::make_shared<EtatFlux>(abonnement.file(), e.socket(), battement);
    flux->prochain = std::chrono::steady_clock::now() + battement;
    flux->battre();
    flux->guetter();
    auto& canal = abonnement.file().canal;
    for (;;) {
        auto [ec] = co_await canal.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || flux->fini) break;
        if (abonnement.file().changement.exchange(false, std::memory_order_acquire)) {
            const bool ecrit = co_await e.ecrireFlux(evenementEtat);
            if (!ecrit) break;
        }
        if (flux->battementDu) {
            flux->battementDu = false;
            const bool ecrit = co_await e.ecrireFlux(texteBattement);
            if (!ecrit) break;
        }
    }
    flux->arreter();
    // The subscription ends with `abonnement`: queue removed and closed.
}

}  // namespace tabloire
