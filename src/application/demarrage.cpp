#include "application/demarrage.hpp"

#include <csignal>
#include <memory>
#include <thread>
#include <vector>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "machines/ecoute.hpp"
#include "application/empreinte_binaire.hpp"
#include "plateforme/http/http.hpp"
#include "plateforme/travaux.hpp"
#include "application/serveur.hpp"
#include "plateforme/ecoute.hpp"

namespace tabloire {

namespace asio = boost::asio;

namespace {

// Threads for blocking work: music and weather requests, views.
constexpr std::size_t filsDeTravail = 4;
// Threads that run the I/O context; each connection keeps to a strand.
constexpr std::size_t filsES = 2;

// Every open page holds a stream: the default soft limit of descriptors
// would cap them near a thousand.
void leverLimiteDescripteurs() {
    rlimit limite{};
    if (getrlimit(RLIMIT_NOFILE, &limite) == 0 && limite.rlim_cur < limite.rlim_max) {
        limite.rlim_cur = limite.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limite);
    }
}

}  // namespace

int demarrer(const Environnement& env, plateforme::Journal& journal) {
    // A write to a socket whose client has gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    leverLimiteDescripteurs();

    Configuration config = lireConfiguration(env, journal);

    auto io = std::make_unique<asio::io_context>();
    plateforme::Travaux travaux(filsDeTravail);
    serveur srv(journal, travaux);
    srv.musique = std::make_unique<ClientMA>(config.musicAssistant, config.musicJeton);
    srv.meteo = std::make_unique<ClientMeteo>(config.meteo, config.meteoPrevisions, config.meteoGeocodage);
    srv.systeme = std::make_unique<Sondeur>("/");
    srv.version = empreinteBinaire();
    srv.decalage = config.decalage;
    srv.jetonEtat = config.jetonEtat;

    auto machines = ecouterMachines(io->get_executor(), config.adresseMachines, config.jetonsMachines,
                                    srv.diffuseur.signal(), journal);
    if (machines.erreur) {
        journal.ecrire("machines : port fermé —", machines.erreur->texte());
    } else if (machines.registre) {
        srv.machines = std::move(machines.registre);
        journal.ecrire("machines : écoute sur", config.adresseMachines);
    } else {
        journal.ecrire("machines : aucune machine déclarée, port fermé");
    }

    journal.ecrire("tabloire", srv.version, "écoute sur", config.adresse);

    auto ecoute = plateforme::ouvrirEcoute(io->get_executor(), config.adresse);
    if (!ecoute) {
        journal.ecrire(ecoute.erreur().texte());
        travaux.arreter();
        srv.arreter();
        srv.machines.reset();
        io.reset();
        return 1;
    }
    auto http = std::make_unique<plateforme::ServeurHTTP>(std::move(*ecoute), srv.routes(), journal);
    int statut = 0;
    asio::co_spawn(*io, http->servir(), [&](std::exception_ptr e, plateforme::Erreur fin) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                fin = plateforme::Erreur(x.what());
            }
        }
        journal.ecrire(fin.texte());
        statut = 1;
        io->stop();
    });
    std::vector<std::thread> autres;
    for (std::size_t i = 1; i < filsES; ++i) autres.emplace_back([&] { io->run(); });
    io->run();
    for (auto& f : autres) f.join();
    // Whatever holds sockets goes while the I/O context is still there; the
    // pending tasks go with the context, before the objects they use.
    travaux.arreter();
    srv.arreter();
    http.reset();
    srv.machines.reset();
    io.reset();
    return statut;
}

}  // namespace tabloire
