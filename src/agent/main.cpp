// tabloire-machine: the agent of a workshop machine. Its configuration file
// comes from TABLOIRE_MACHINE_CONFIG (tabloire-machine.json in the working
// directory by default); the token may come from TABLOIRE_MACHINE_JETON
// instead. Exits with status 2 on a configuration it cannot use.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "agent/agent.hpp"
#include "agent/configuration.hpp"
#include "plateforme/journal.hpp"
#include "plateforme/lancement.hpp"

int main() {
    tabloire::plateforme::Journal journal;
    const char* variable = std::getenv("TABLOIRE_MACHINE_CONFIG");
    const std::string chemin = variable != nullptr && *variable != '\0' ? variable : "tabloire-machine.json";
    std::optional<std::string> jeton;
    if (const char* j = std::getenv("TABLOIRE_MACHINE_JETON"); j != nullptr) jeton = j;

    auto configuration = tabloire::agent::chargerConfiguration(chemin, jeton);
    if (!configuration) {
        journal.ecrire("tabloire-machine :", configuration.erreur().texte());
        return 2;
    }
    if (::geteuid() == 0 && !configuration->Root) {
        journal.ecrire("tabloire-machine : ne tourne pas en root sans « \"root\": true » dans", chemin);
        return 2;
    }
    // A CA file that cannot be used is the configuration's fault, as a bad fingerprint is.
    auto tls = tabloire::agent::chiffrement(*configuration);
    if (!tls) {
        journal.ecrire("tabloire-machine :", tls.erreur().texte());
        return 2;
    }
    auto declaration = tabloire::agent::declarer(*configuration);
    if (!declaration) {
        journal.ecrire("tabloire-machine :", declaration.erreur().texte());
        return 2;
    }
    if (!declaration->Erreur.empty()) journal.ecrire("machine : touches écartées :", declaration->Erreur);
    journal.ecrire("machine :", configuration->Machine, "vers", configuration->Ecran, "avec",
                   declaration->Touches.size(), "touche(s),",
                   !configuration->Empreinte.empty() ? "en TLS, certificat épinglé"
                   : !configuration->CA.empty()      ? "en TLS, certificat vérifié par " + configuration->CA
                                                     : std::string("en clair"));

    boost::asio::io_context io(1);
    tabloire::agent::Durees durees;
    durees.Sursis = std::chrono::seconds(configuration->Sursis);
    tabloire::agent::Agent a(io.get_executor(), std::move(*configuration), std::move(*declaration), journal, durees);
    boost::asio::signal_set signaux(io, SIGINT, SIGTERM);
    // What it started ends with it, then the loop.
    signaux.async_wait([&](const boost::system::error_code&, int) {
        tabloire::plateforme::lancer(io.get_executor(), a.finir(), journal, "machine : arrêt", [&io] { io.stop(); });
    });
    a.demarrer();
    io.run();
    journal.ecrire("machine : arrêtée");
    return 0;
}
