#pragma once
// The machine agent, `tabloire-machine`: the other end of the screen's keys.
// It keeps one connection to the screen's machine port (reconnecting with a
// growing delay), declares the configured keys, runs a key's configured
// argument vector when the screen presses it and reports the outcome, and
// keeps each key's state ("en_cours", "ouverte", the last outcome) up to
// date. With a fingerprint or a CA file it speaks TLS and sends its token only
// to the screen it verified. Used by `main` and by the tests alike; everything runs on one
// single-threaded executor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agent/admission.hpp"
#include "agent/configuration.hpp"
#include "agent/execution.hpp"
#include "machines/protocole/connexion.hpp"
#include "machines/protocole/protocole.hpp"
#include "plateforme/journal.hpp"

namespace tabloire::agent {

struct Durees {
    std::chrono::nanoseconds Battement = std::chrono::seconds(15);      // our heartbeat period
    std::chrono::nanoseconds Silence = std::chrono::seconds(45);        // the screen's longest silence
    std::chrono::nanoseconds Bienvenue = std::chrono::seconds(5);       // to connect and be welcomed
    std::chrono::nanoseconds Ecriture = std::chrono::seconds(5);        // every write
    std::chrono::nanoseconds PremiereAttente = std::chrono::seconds(1);  // before reconnecting, doubled
    std::chrono::nanoseconds AttenteMax = std::chrono::seconds(30);     // after each failure up to this
    std::chrono::nanoseconds Scrutation = std::chrono::seconds(2);      // looking for the applications' processes
    std::chrono::nanoseconds Installation = std::chrono::seconds(3);    // an application still running then is launched
    std::chrono::nanoseconds Sursis = std::chrono::seconds(2);          // from SIGTERM to SIGKILL when the agent stops
};

// The processes running at one moment, from one pass over the proc tree at
// `racine`, for every key that names one.
struct ReleveProcessus {
    std::set<std::string, std::less<>> comms;       // "comm", cut to 15 bytes as the kernel keeps it
    std::set<std::string, std::less<>> programmes;  // the file name of each command line's program

    static ReleveProcessus lire(const std::string& racine);
    // Whether a process of that name runs: its comm or its program's name.
    bool present(const std::string& nom) const;
};

class Agent {
public:
    Agent(boost::asio::any_io_executor ex, Configuration configuration, Declaration declaration,
          plateforme::Journal& journal, Durees durees = {}, std::string racineProc = "/proc");

    // Starts the connection and the scan of the processes.
    void demarrer();
    // Ends both and closes the connection; processes already started go on.
    void arreter();
    // Stops as above, then ends what it started, as a service manager ends a
    // service's processes: SIGTERM to every running command's group, SIGKILL
    // to those still there after `Durees::Sursis`; done once all are reaped.
    boost::asio::awaitable<void> finir();

private:
    struct EtatTouche {
        std::optional<bool> ouverte;
        std::optional<Issue> dernier;
        std::chrono::steady_clock::time_point quand{};
    };

    boost::asio::awaitable<void> boucle();
    boost::asio::awaitable<std::string> converser(bool& accueillie);
    boost::asio::awaitable<void> battre(std::uint64_t generation);
    boost::asio::awaitable<void> scruter();
    // Runs the key's command for press `numero`; `place` is the key's run,
    // given back when the outcome is known (or whatever else ends the run).
    boost::asio::awaitable<void> executer(std::size_t touche, std::uint64_t numero, std::uint64_t generation,
                                          Admission::Place place);
    boost::asio::awaitable<void> attendreFin(std::shared_ptr<Processus> p);
    // Until every started process is reaped (true) or `echeance` (false).
    boost::asio::awaitable<bool> attendreLances(std::chrono::steady_clock::time_point echeance);
    void oublier(const std::shared_ptr<Processus>& p);
    static boost::asio::awaitable<void> envoyerLigne(std::shared_ptr<protocole::Connexion> c, std::string ligne);

    // To the current connection, in order; nothing without one.
    void envoyer(const protocole::Message& m);
    void rendreCompte(std::uint64_t numero, protocole::IssueAppui issue, std::string detail = {});
    protocole::Message etatDe(std::size_t touche) const;
    const ToucheConfiguree& configuree(std::size_t touche) const;

    boost::asio::any_io_executor ex_;
    Configuration configuration_;
    Declaration declaration_;
    plateforme::Journal& journal_;
    Durees durees_;
    std::string racineProc_;
    std::vector<EtatTouche> etats_;  // per declared key
    Admission admission_;
    const Environnement environnement_;  // of what the keys launch
    std::vector<std::shared_ptr<Processus>> lances_;  // started and not reaped yet
    boost::asio::steady_timer vides_;                 // cancelled when the last of them is reaped
    std::shared_ptr<const protocole::ClientTls> tls_;  // null in clear
    std::string fauteTls_;                             // why the configured TLS cannot be used
    std::shared_ptr<protocole::Connexion> courante_;
    std::uint64_t generation_ = 0;  // of the current connection; 0 before the first
    bool arrete_ = false;
    boost::asio::steady_timer attente_;  // before the next connection
};

}  // namespace tabloire::agent
