#pragma once
// The registry's rules without sockets: admission after a greeting, the keys
// and key states a machine declares, the presses made on the screen and their
// deadlines. `Regles` holds the records; each event (a greeting or a message
// read on a connection, a connection's end, a press, a press's write, a
// deadline reached) comes with its instant and gives back `Decisions`: what to
// send on which connection, what to close, which deadlines to arm or cancel,
// what to log and whether the screen must be told. `Registre` carries them out.
// Nothing here locks, waits or reads a clock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "machines/machines.hpp"
#include "machines/protocole/protocole.hpp"
#include "plateforme/erreur.hpp"

namespace tabloire::machines {

// One connection, as the rules know it: a number given by `Regles::ouvrir`, never 0.
using Lien = std::uint64_t;
// The wall instant of an event: the records date admissions, outcomes and
// presses with it, and the view shows ages from it.
using Instant = std::chrono::system_clock::time_point;

// Writes `ligne` on `lien`. When a `vitale` write fails, the connection ends
// with the failure's text; the end of press `appui`'s write goes to
// `Regles::transmis`.
struct Envoyer {
    Lien lien = 0;
    std::string ligne;
    bool vitale = false;
    std::uint64_t appui = 0;
};
// Closes `lien` without a word.
struct Fermer {
    Lien lien = 0;
};
// Press `numero`'s deadline: `Regles::echeance(numero, attendue, …)` after `delai`.
// A press has one at most; arming it again replaces it.
struct Armer {
    std::uint64_t numero = 0;
    Etape attendue = Etape::depose;
    std::chrono::nanoseconds delai{0};
};
// Withdraws press `numero`'s deadline.
struct Annuler {
    std::uint64_t numero = 0;
};
// Tells the screen once more after `delai` (a finished press stops showing).
struct Rappeler {
    std::chrono::nanoseconds delai{0};
};
// One line of the journal. With `sourdine` (a peer's address and the kind of
// refusal), it is a line that peer can make the screen write at will: repeats
// under the same key are limited (plateforme::Sourdine).
struct Noter {
    std::string texte;
    std::string sourdine;
};
using Action = std::variant<Envoyer, Fermer, Armer, Annuler, Rappeler, Noter>;

struct Decisions {
    std::vector<Action> actions;  // in this order
    bool change = false;          // what the screen shows changed: tell it
    bool parRefus = false;        // the change is a refused greeting's: such wake-ups are coalesced
    bool coupee = false;          // the connection is cut: stop reading, end it as "coupée"
};

// A press made on the screen: its number or why it was refused, and what to do.
struct AppuiDepose {
    plateforme::Resultat<std::uint64_t> numero;
    Decisions decisions;
};

struct Regles {
    Regles(Jetons jetons, Durees durees);

    const Jetons jetons;
    const Durees durees;

    // A new connection's number.
    Lien ouvrir();
    // The first message read on `lien`, from the peer at address `pair`: a
    // welcome, or a refusal and its closing.
    Decisions saluer(Lien lien, const protocole::Message& m, Instant t, const std::string& pair);
    // A message read on `lien` once welcomed.
    Decisions recevoir(Lien lien, const protocole::Message& m, Instant t);
    // `lien` sent what cannot be read: refused and cut.
    Decisions couper(Lien lien, const std::string& raison, Instant t);
    // `lien` ended (its reading stopped) for `raison`; its number is not used again.
    Decisions finir(Lien lien, const std::string& raison, Instant t);
    // Key `id` of machine `nom` pressed on the screen.
    AppuiDepose appuyer(const std::string& nom, const std::string& id, Instant t);
    // The write of press `numero`'s line ended, with `echec` when it failed.
    Decisions transmis(std::uint64_t numero, const plateforme::Echec& echec, Instant t);
    // Press `numero`'s deadline, armed for step `attendue`, was reached.
    Decisions echeance(std::uint64_t numero, Etape attendue, Instant t);

    // Whether `lien` is still a machine's connection (heartbeats go only there).
    bool courant(Lien lien) const;
    std::shared_ptr<const plateforme::json::Octets> icone(std::string_view empreinte) const;
    std::vector<Machine> vue(Instant t) const;
    // See Registre::Incoherence; also: a press whose line went out waits on
    // exactly one deadline until it ends, and on none after.
    plateforme::Echec incoherence() const;

    struct Etat {
        bool ouverte = false;
        bool enCours = false;
        std::optional<protocole::Issue> dernier;
        Instant dernierA;
    };

    struct Appui {
        std::uint64_t numero = 0;
        Etape etape = Etape::depose;
        std::string detail;
        Instant a;
        bool transmis = false;               // its line went out
        std::optional<Etape> echeance;       // the step its live deadline waits on
        bool terminal() const;
    };

    struct Fiche {
        std::string nom;
        Lien lien = 0;  // 0: out of reach
        std::optional<Instant> depuis;
        // The last valid declaration; the PNG bytes are kept once, in `icones`.
        std::vector<protocole::Touche> touches;
        std::string erreur;
        std::string refus;
        std::map<std::string, Etat> etats;
        std::map<std::string, Appui> appuis;
        std::map<std::string, std::string> empreintes;
        std::map<std::string, std::shared_ptr<const plateforme::json::Octets>> icones;

        const protocole::Touche* touche(std::string_view id) const;
    };

    // Every record, by name; records are never removed.
    const std::map<std::string, Fiche>& fiches() const { return fiches_; }
    // The last press number given.
    std::uint64_t dernierNumero() const { return numero_; }

private:
    bool visible(const Appui& a, Instant t) const;
    Fiche& fiche(const std::string& nom);
    Fiche* ficheDe(Lien lien);
    void terminer(Appui& a, Etape etape, std::string detail, Instant t, Decisions& d, bool rappel = true);
    void poserTouches(Fiche& f, std::vector<protocole::Touche> touches, const std::string& erreur, Decisions& d);
    void poserEtat(Fiche& f, const protocole::Message& m, Instant t, Decisions& d);
    void rendreCompte(Fiche& f, const protocole::Message& m, Instant t, Decisions& d);

    std::map<std::string, Fiche> fiches_;
    std::map<Lien, std::string> admis_;  // welcomed connections until they end → machine
    Lien lien_ = 0;
    std::uint64_t numero_ = 0;
};

}  // namespace tabloire::machines
