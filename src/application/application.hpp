#pragma once
// The composition root: the one object that owns and assembles the server,
// run by `main` and by the tests alike.
//
// Its constructor is the start-up sequence (store, music, weather,
// broadcaster, probe, fingerprint, machines' port, the start-up line, the
// HTTP listener); `servir` then runs the I/O context until `arreter`, a stop
// signal or until HTTP cannot be served. The members are declared in teardown order: the
// worker threads are joined first, whatever holds a socket goes while the I/O
// context is still there, the pending tasks go with the context, and the
// sources they use go last.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "application/reglages.hpp"
#include "ecran/flux.hpp"
#include "ecran/vue.hpp"
#include "ecran/vue_commune.hpp"
#include "etat/etat.hpp"
#include "machines/machines.hpp"
#include "meteo/meteo.hpp"
#include "musique/musique.hpp"
#include "page/routes.hpp"
#include "plateforme/erreur.hpp"
#include "plateforme/horloge.hpp"
#include "plateforme/http/http.hpp"
#include "plateforme/journal.hpp"
#include "plateforme/travaux.hpp"
#include "systeme/systeme.hpp"

namespace essai {
struct Parties;
}

namespace tabloire {

// Every timing of the server; the tests shorten them.
struct Durees {
    std::chrono::nanoseconds battementFlux = std::chrono::seconds(20);        // keep-alive of a quiet stream
    std::chrono::nanoseconds reveilMusique = std::chrono::milliseconds(250);  // wake-up after a music command
    Lectures::Reglage musique{};  // how long a view waits for the music server, and the retries
    machines::Durees machines = machines::DureesParDefaut;                     // the registry's
    plateforme::DelaisHTTP http;  // requests, answers
};

// The clocks of the long-lived objects; the tests move them by hand.
struct Horloges {
    plateforme::HorlogeMonotone monotone = plateforme::horlogeMonotoneSysteme();  // ages of the pushed state, rates
    plateforme::HorlogeMurale murale = plateforme::horlogeMuraleSysteme();        // time of day, music, weather, machines
};

// What the server is built from: the configuration read from the
// environment, and what the tests replace.
struct Parametres {
    Configuration configuration;
    Horloges horloges;
    Durees durees;
    std::filesystem::path racineSysteme = "/";  // where the probe reads the kernel's files
    std::optional<std::string> version;         // the fingerprint; by default that of the executable
    std::size_t limiteEnvois = plateforme::limiteEnvoisParDefaut;  // bytes the answers in flight hold
    std::size_t limiteReceptions = plateforme::limiteReceptionsParDefaut;  // bytes the bodies being received hold
};

class Application {
public:
    // Logs the start-up lines; never fails (an HTTP address that cannot be
    // served is reported by `servir`).
    Application(Parametres parametres, plateforme::Journal& journal);
    // `servir` must have returned.
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the I/O context on the I/O threads, the caller's among them, until
    // `arreter` or one of `signaux` (`signalRecu` then names it); the exit
    // status: 0, or 1 when HTTP could not or can no longer be served (the
    // error is logged).
    int servir(std::vector<int> signaux = {});
    // The signal that ended `servir`, 0 when none did.
    int signalRecu() const { return signal_; }
    // From any thread: `servir` returns soon after.
    void arreter();

    // The ports actually bound, 0 when closed.
    unsigned short portHTTP() const;
    unsigned short portMachines() const { return portMachines_; }

private:
    // The tests and benchmarks look into the parts through this view of
    // theirs (tests/outils/serveur_essai.hpp); the server itself never does.
    friend struct ::essai::Parties;

    SourcesVue sourcesVue();
    std::shared_ptr<const plateforme::TableDesRoutes> routes();
    plateforme::Attaches attachesDesReleves();
    void ouvrirMachines();
    boost::asio::awaitable<void> servirHTTP();

    plateforme::Journal& journal_;
    const Configuration configuration_;
    const Durees durees_;
    const plateforme::HorlogeMurale horloge_;  // the time of day the view shows

    // The sources. The pending tasks use them: they go last, after the I/O context.
    Depot depot_;
    ClientMA musique_;
    ClientMeteo meteo_;
    Diffuseur diffuseur_;
    const std::function<void()> signaler_;  // `Signaler`, as the other sources' callback
    Sondeur sondeur_;
    const std::string version_;

    // The pending tasks go with the context, before the sources they use.
    boost::asio::io_context io_;

    // Whatever holds sockets goes while the I/O context is still there.
    std::unique_ptr<machines::Registre> machines_;  // absent without a machine port
    unsigned short portMachines_ = 0;
    std::unique_ptr<plateforme::ServeurHTTP> http_;
    plateforme::Echec erreurHTTP_;  // why HTTP cannot be served

    // The views of GET / and GET /api/vue, and the pages made from them. The
    // requests they keep waiting go while the I/O context is still there;
    // the assemblies on the pool end before.
    VueCommune vues_;
    page::PagesRendues pages_;

    // The reads of the outside sources in the background, one at a time per
    // source: a hung weather service or music server holds one thread each.
    // Joined after the pools below, whose views start these reads (and once
    // the destructor has cut short the reads in flight).
    plateforme::Travaux releves_;
    // Blocking work, off the I/O threads; its threads are joined first. The
    // music commands have threads of their own: views waiting a moment for
    // the music server never hold a command back. Pushes are decoded one at a
    // time on a thread of their own: the last one wins anyway, and a flood of
    // them keeps at most one core busy, leaving the other to the I/O threads
    // and the views.
    plateforme::Travaux travaux_;
    plateforme::Travaux commandes_;
    plateforme::Travaux poussees_;

    std::atomic<int> statut_{0};
    std::atomic<int> signal_{0};
};

}  // namespace tabloire
