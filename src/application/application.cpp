#include "application/application.hpp"

#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "application/empreinte_binaire.hpp"
#include "machines/ecoute.hpp"
#include "plateforme/ecoute.hpp"
#include "plateforme/lancement.hpp"

namespace tabloire {

namespace {

// Threads for blocking work: music and weather requests, views.
constexpr std::size_t filsDeTravail = 4;
constexpr std::size_t filsDeCommande = 2;
constexpr std::size_t filsDePoussee = 1;
constexpr std::size_t filsDeReleve = 2;  // the weather's and the music's
// Threads that run the I/O context; each connection keeps to a strand.
constexpr std::size_t filsES = 2;

}  // namespace

Application::Application(Parametres p, plateforme::Journal& journal)
    : journal_(journal),
      configuration_(std::move(p.configuration)),
      durees_(std::move(p.durees)),
      horloge_(p.horloges.murale),
      depot_(p.horloges.monotone),
      musique_(configuration_.musicAssistant, configuration_.musicJeton, p.horloges.murale,
               AttachesMA{attachesDesReleves(), p.horloges.monotone, durees_.musique}),
      meteo_(configuration_.meteo, configuration_.meteoPrevisions, configuration_.meteoGeocodage, p.horloges.murale,
             attachesDesReleves()),
      signaler_(diffuseur_.signal()),
      sondeur_(p.racineSysteme, p.horloges.monotone),
      version_(p.version ? std::move(*p.version) : empreinteBinaire()),
      vues_([this] { return tabloire::vue(sourcesVue()); }, travaux_,
            [this](const std::shared_ptr<const Vue>& v) { pages_.pour(v, true); }, [this] { return diffuseur_.signaux(); }),
      releves_(filsDeReleve),
      travaux_(filsDeTravail),
      commandes_(filsDeCommande),
      poussees_(filsDePoussee) {
    ouvrirMachines();
    auto ecoute = plateforme::ouvrirEcoute(io_.get_executor(), configuration_.adresse);
    boost::system::error_code e;
    const unsigned short port = ecoute ? ecoute->local_endpoint(e).port() : 0;
    journal_.ecrire("tabloire", version_, "écoute sur", plateforme::adresseEcoutee(configuration_.adresse, port));
    if (ecoute) {
        http_ = std::make_unique<plateforme::ServeurHTTP>(std::move(*ecoute), routes(), journal_, durees_.http, p.limiteEnvois,
                                                          p.limiteReceptions);
    } else {
        erreurHTTP_ = ecoute.erreur();
    }
    // The first reading is on its way before the first page asks for it, and
    // after the start-up lines.
    (void)meteo_.Actuelle();  // nothing yet: the pages are woken when it lands
}

// The outside sources' reads run on their own pool; what they bring wakes the
// pages and what they say goes to the journal. (Called while the members are
// built: the functions only keep `this`, and run once it is whole.)
plateforme::Attaches Application::attachesDesReleves() {
    return {[this](std::function<void()> f) { boost::asio::post(releves_.executeur(), std::move(f)); }, [this] { signaler_(); },
            [this](const std::string& l) { journal_.ecrire(l); }};
}

Application::~Application() {
    arreter();
    // No new read of a source; the ones in flight end before the pools are joined.
    meteo_.arreter();
    musique_.arreter();
}

// Three outcomes: an error, a registry, or neither when no machine is declared. Without a registry
// `machines_` stays null, the port stays 0 and the server goes on.
void Application::ouvrirMachines() {
    machines::ReglagesTls tls{configuration_.certificatMachines, configuration_.cleMachines,
                              configuration_.machinesEnClair};
    auto ecoute = machines::ecouterMachines(io_.get_executor(), configuration_.adresseMachines,
                                            configuration_.jetonsMachines, signaler_, journal_, durees_.machines,
                                            horloge_, tls);
    if (ecoute.erreur) {
        journal_.ecrire("machines : port fermé —", ecoute.erreur->texte());
    } else if (ecoute.registre) {
        machines_ = std::move(ecoute.registre);
        portMachines_ = ecoute.port;
        journal_.ecrire("machines : écoute sur", plateforme::adresseEcoutee(configuration_.adresseMachines, portMachines_));
        if (ecoute.empreinte) {
            journal_.ecrire(fmt::format("machines : TLS{}, certificat d'empreinte SHA-256 {}",
                                        configuration_.machinesEnClair ? " et en clair" : " seul",
                                        protocole::texteEmpreinte(*ecoute.empreinte)));
        }
    } else {
        journal_.ecrire("machines : aucune machine déclarée, port fermé");
    }
}

// `machines_` is lent as a bare pointer, null when the port is closed; the application keeps
// ownership.
SourcesVue Application::sourcesVue() {
    return SourcesVue{depot_,           musique_, meteo_, sondeur_, machines_.get(), horloge_, version_,
                      configuration_.decalage};
}

unsigned short Application::portHTTP() const { return http_ ? http_->point().port() : 0; }

// Needs a non-null `http_`, which `servir` checks before launching it.
boost::asio::awaitable<void> Application::servirHTTP() {
    plateforme::Erreur fin = co_await http_->servir();
    journal_.ecrire(fin.texte());
}

int Application::servir(std::vector<int> signaux) {
    if (!http_) {
        journal_.ecrire(erreurHTTP_->texte());
        return 1;
    }
    // On the context: the handler runs on an I/O thread, not inside the
    // signal; it only stops the context, and the teardown closes the rest.
    boost::asio::signal_set arret(io_);
    for (int s : signaux) arret.add(s);
    if (!signaux.empty()) {
        arret.async_wait([this](const boost::system::error_code& e, int s) {
            // An error means that the wait was cancelled, not that a signal came.
            if (e) return;
            // Stored before the stop, so that `signalRecu` is right once `servir` returns.
            signal_ = s;
            io_.stop();
        });
    }
    // Whatever ends the HTTP task ends the process, with status 1.
    plateforme::lancer(io_.get_executor(), servirHTTP(), journal_, "http", [this] {
        statut_ = 1;
        io_.stop();
    });
    std::vector<std::thread> autres;
    // Counts from 1 because the calling thread is one of the `filsES`: with 2, a single thread is
    // added.
    for (std::size_t i = 1; i < filsES; ++i) autres.emplace_back([this] { io_.run(); });
    io_.run();
    // A thread still joinable when destroyed would terminate the program.
    for (auto& f : autres) f.join();
    return statut_;
}

// Does not wait for running handlers. A stopped context stays stopped, so a call made before
// `servir` makes its `run` return at once.
void Application::arreter() { io_.stop(); }

}  // namespace tabloire
