#pragma once
// The machine agent's configuration: a JSON file that its owner writes, with
// the screen's address, the machine's name and token, and its keys. What a
// key runs is an argument vector chosen by the owner: the screen only names
// the key.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "machines/protocole/flux.hpp"
#include "machines/protocole/protocole.hpp"
#include "plateforme/erreur.hpp"
#include "plateforme/json/json.hpp"

namespace tabloire::agent {

struct ToucheConfiguree {
    std::string ID;
    std::string Libelle;
    plateforme::Nomme<protocole::GenreTouche> Genre;
    std::string Emoji;
    std::string PNG;    // path of the icon file, empty without one
    std::int64_t Delai = 0;  // seconds a "commande" key may run
    bool Confirmer = false;
    std::vector<std::string> Commande;  // argv, run without a shell
    std::string Dossier;                // working directory, empty: the agent's
    std::string Processus;              // "application": a running process of that name marks it open
};

struct Configuration {
    std::string Ecran;    // the screen's machine port, "host:port"
    std::string Machine;
    std::string Jeton;    // TABLOIRE_MACHINE_JETON, when set, takes its place
    // How the agent knows its screen, at most one of the two; neither: in clear.
    std::string Empreinte;  // SHA-256 of the screen's certificate, as openssl prints it
    std::string CA;         // path of a PEM file of the authorities that sign the screen's certificate
    bool Root = false;    // allows running as root
    std::int64_t Sursis = 2;  // seconds from SIGTERM to SIGKILL for what it started, when it stops
    std::vector<ToucheConfiguree> Touches;
};

constexpr auto champsJSON(const ToucheConfiguree*) {
    using namespace plateforme::json;
    return std::tuple{champ("id", &ToucheConfiguree::ID),
                      champ("libelle", &ToucheConfiguree::Libelle),
                      champ("genre", &ToucheConfiguree::Genre),
                      champ("emoji", &ToucheConfiguree::Emoji),
                      champ("png", &ToucheConfiguree::PNG),
                      champ("delai", &ToucheConfiguree::Delai),
                      champ("confirmer", &ToucheConfiguree::Confirmer),
                      champ("commande", &ToucheConfiguree::Commande),
                      champ("dossier", &ToucheConfiguree::Dossier),
                      champ("processus", &ToucheConfiguree::Processus)};
}

constexpr auto champsJSON(const Configuration*) {
    using namespace plateforme::json;
    return std::tuple{champ("ecran", &Configuration::Ecran), champ("machine", &Configuration::Machine),
                      champ("jeton", &Configuration::Jeton), champ("empreinte", &Configuration::Empreinte),
                      champ("ca", &Configuration::CA), champ("root", &Configuration::Root),
                      champ("sursis", &Configuration::Sursis), champ("touches", &Configuration::Touches)};
}

// Decodes and checks the file's text: the address, the name, a token
// (`jetonEnvironnement` wins when not empty), the fingerprint's form. The keys are checked later, one
// by one, so that one faulty key does not keep the others off the screen.
plateforme::Resultat<Configuration> lireConfiguration(std::string_view texte,
                                                      std::optional<std::string> jetonEnvironnement);

// Reads the file at `chemin` and checks it as above, after its owner and
// mode: a file that another user may write could make this machine run
// anything, so it is refused (as are the PNGs it names, by `declarer`).
plateforme::Resultat<Configuration> chargerConfiguration(const std::string& chemin,
                                                         std::optional<std::string> jetonEnvironnement);

// The TLS side of the connection: the pinned fingerprint or the CA file
// loaded; null in clear.
plateforme::Resultat<std::shared_ptr<const protocole::ClientTls>> chiffrement(const Configuration& c);

// Nothing when no one but the agent's user (or root) may write the file.
plateforme::Echec verifierDroits(const std::string& chemin);

// The keys as the screen takes them, and why the others were left out.
struct Declaration {
    std::vector<protocole::Touche> Touches;  // valid ones, in order
    std::vector<std::size_t> Indices;        // each one's place in the configuration
    std::string Erreur;                      // "touche 3 (id) : …; touche 5 : …", empty when all passed
};

// Checks each key with the screen's own rules (`verifierTouche`), plus what
// the agent needs (a command to run, a readable PNG); a PNG that other users
// may write or that is not a regular file, and a NUL inside a command, its
// working directory or its icon's path (which the system would cut there),
// are errors of the whole configuration, returned as such.
plateforme::Resultat<Declaration> declarer(const Configuration& c);

}  // namespace tabloire::agent
