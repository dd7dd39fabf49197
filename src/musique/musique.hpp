#pragma once
// The client of the Music Assistant server: the track shown, the speakers, the
// favourites, and the commands of the screen (commandes.cpp). What the music
// server itself writes, and the rules that read it, are in ma.hpp.
//
// `Lire`, `Favoris` and the commands block on the music server (3 s at most
// per request, 10 s for "play"): call them on a worker pool. The view asks
// `Present` instead, which waits for the music server a short bound at most
// (250 ms) and otherwise shows the last track known, and that the server does
// not answer. The client's lock guards its own state only and is never held
// during a request. The favourites are refilled by one caller at a time; the
// others block until it is done, which is one more reason to stay off the I/O
// threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "plateforme/erreur.hpp"
#include "plateforme/horloge.hpp"
#include "plateforme/client/client.hpp"
#include "plateforme/panne.hpp"
#include "plateforme/json/json.hpp"

namespace tabloire {

inline const plateforme::ErreurNommee ErrJetonAbsent{"aucun jeton : poser MUSIC_ASSISTANT_JETON (voir le README)"};
inline const plateforme::ErreurNommee ErrDemandeInvalide{"demande invalide"};

struct Palette {
    std::string Sombre;  // "#rrggbb" or empty
    std::string Accent;
};

struct Morceau {
    std::string Titre;
    std::string Artiste;
    std::string Album;
    std::string Pochette;
    double Position = 0;  // seconds, moved forward to the time of the reading
    double Duree = 0;     // seconds, 0 when unknown
    std::string Enceinte;
    std::string Lecteur;
    std::int64_t Volume = -1;
    bool Joue = false;
    tabloire::Palette Palette;

    // The played fraction, 0 to 1.
    double Progression() const;
};

struct Enceinte {
    std::string ID;
    std::string Nom;
};

struct Favori {
    std::string URI;
    std::string Nom;
    std::string Type;
    std::string Pochette;
};

constexpr auto champsJSON(const Palette*) {
    using namespace plateforme::json;
    return std::tuple{champ("sombre", &Palette::Sombre, omisSiVide), champ("accent", &Palette::Accent, omisSiVide)};
}

constexpr auto champsJSON(const Morceau*) {
    using namespace plateforme::json;
    return std::tuple{champ("titre", &Morceau::Titre),       champ("artiste", &Morceau::Artiste),
                      champ("album", &Morceau::Album),       champ("pochette", &Morceau::Pochette),
                      champ("position", &Morceau::Position), champ("duree", &Morceau::Duree),
                      champ("enceinte", &Morceau::Enceinte), champ("lecteur", &Morceau::Lecteur),
                      champ("volume", &Morceau::Volume),     champ("joue", &Morceau::Joue),
                      champ("palette", &Morceau::Palette)};
}

constexpr auto champsJSON(const Enceinte*) {
    using namespace plateforme::json;
    return std::tuple{champ("id", &Enceinte::ID), champ("nom", &Enceinte::Nom)};
}

constexpr auto champsJSON(const Favori*) {
    using namespace plateforme::json;
    return std::tuple{champ("uri", &Favori::URI), champ("nom", &Favori::Nom), champ("type", &Favori::Type),
                      champ("pochette", &Favori::Pochette, omisSiVide)};
}

struct lecteurMA;    // the wire records: musique/ma.hpp
struct ArgumentsMA;

// What one read of the music server found.
struct CeQuiJoue {
    std::optional<Morceau> morceau;
    std::vector<Enceinte> enceintes;
};

// What a view shows of the music: a reading, or why there is none.
struct Apercu {
    std::optional<CeQuiJoue> lecture;  // absent exactly when `erreur` is set
    std::string erreur;
    // Beside a reading that is not this view's own: the music server does not
    // answer (yet), and the track shown is the last one known.
    std::string avis;
    bool repond = false;  // the server answered for this view: the favourites may be asked
};

// When the music server is read for the views and what they are given,
// without any I/O: the client asks it under its lock and does what it decides.
//
// One read at a time, shared by the views that come meanwhile; a view waits
// for it until `attente` after it began, then shows the last reading known
// (for `garde` at most) with the notice that the server does not answer. A
// failed read is tried again `relance` later at the earliest. A reading that
// landed after its views gave up is shown by the next view without a new read
// (within `reprise`), so that a slow server does not wake the pages in a loop.
class Lectures {
public:
    using Instant = std::chrono::steady_clock::time_point;
    struct Reglage {
        std::chrono::nanoseconds attente = std::chrono::milliseconds(250);
        std::chrono::nanoseconds relance = std::chrono::seconds(1);
        std::chrono::nanoseconds garde = std::chrono::minutes(5);
        std::chrono::nanoseconds reprise = std::chrono::seconds(1);
    };
    static constexpr std::string_view silence = "ne répond pas";

    Lectures() : Lectures(Reglage{}) {}
    explicit Lectures(Reglage r) : reglage_(r) {}

    // Whether a view at `t` starts a read; it is in flight until `recu`.
    bool demander(Instant t);
    // Until when a view at `t` waits for the read in flight; nothing: not at all.
    std::optional<Instant> attendre(Instant t) const;
    // Reads ended so far: a view waits for this count to move.
    std::uint64_t tours() const { return tours_; }
    // What a view at `t` shows; `maintenant`, the wall clock, moves the
    // position of a playing track on from the time it was read.
    Apercu servir(Instant t, std::chrono::system_clock::time_point maintenant);

    struct Issue {
        bool signaler = false;  // a view was told the server did not answer: wake the pages
        std::optional<std::string> ligne;  // for the journal
    };
    // The read in flight ended at `fin` with `r`.
    Issue recu(plateforme::Resultat<CeQuiJoue> r, Instant fin, std::chrono::system_clock::time_point maintenant);
    // A command was sent: a reading taken before it is not shown again as new.
    void commande();

private:
    struct Connue {
        CeQuiJoue lecture;
        Instant fin;
        std::chrono::system_clock::time_point lue;  // wall clock, for the position
        bool montree = false;
    };
    struct Rate {
        plateforme::Erreur erreur;
        Instant fin;
        bool lent = false;  // it ended after the views had stopped waiting for it
    };

    Reglage reglage_;
    std::optional<Instant> enCours_;  // when the read in flight began
    std::uint64_t tours_ = 0;
    std::optional<Connue> connue_;  // the last reading
    std::optional<Rate> rate_;  // the last read, when it failed
    bool silence_ = false;  // a view was told the server did not answer
    plateforme::Panne panne_{"music assistant"};
};

// What the music client is wired to, for `Present`: its reads in the
// background (by default in the caller of `Present`, which then blocks: the
// tests), the clock its waits are counted on and their bounds.
struct AttachesMA {
    plateforme::Attaches fond;
    plateforme::HorlogeMonotone monotone = plateforme::horlogeMonotoneSysteme();
    Lectures::Reglage reglage{};
};

class ClientMA {
public:
    ClientMA(std::string base, std::string jeton, plateforme::HorlogeMurale horloge = {}, AttachesMA attaches = {});

    const std::string Base;
    const std::string Jeton;

    // One read, now: players, the one shown and its queue.
    plateforme::Resultat<CeQuiJoue> Lire();
    // What the view shows; waits `attente` at most.
    Apercu Present();
    // The favourites last read, whatever their age, without a request.
    std::vector<Favori> FavorisConnus() const;
    // The server stops: no new read starts, and the requests in flight, the
    // commands' included, end within a second or so, failed.
    void arreter();
    std::string Dernier() const;
    plateforme::Resultat<std::vector<Favori>> Favoris();
    plateforme::Echec Jouer(const std::string& lecteur, const std::string& uri);
    plateforme::Echec Commander(const std::string& lecteur, const std::string& commande);

private:
    std::chrono::system_clock::time_point maintenant() const;
    plateforme::Resultat<std::string> lire(std::string_view commande, const ArgumentsMA* args);
    // `delai`: the command's own deadline, when it is not the client's.
    plateforme::Echec envoyer(std::string_view commande, const ArgumentsMA& args,
                              std::optional<std::chrono::milliseconds> delai = std::nullopt);
    plateforme::Resultat<std::vector<lecteurMA>> lecteurs();
    std::optional<Morceau> choisir(std::vector<lecteurMA>& lecteurs);
    Morceau montrer(lecteurMA& l);
    void positionDeLaFile(lecteurMA& l);
    plateforme::Resultat<std::int64_t> volumeDe(const std::string& lecteur);
    plateforme::Resultat<std::vector<Favori>> remplirFavoris();
    void lireEnFond();

    plateforme::HorlogeMurale horloge_;
    AttachesMA attaches_;
    plateforme::ClientHTTP client_;
    mutable std::mutex mu_;
    std::string dernier_;
    std::vector<Favori> favoris_;
    std::optional<std::chrono::system_clock::time_point> favorisLus_;
    std::condition_variable favorisRemplis_;
    bool remplissageEnCours_ = false;
    std::uint64_t remplissages_ = 0;        // finished refills, for the waiters
    plateforme::Echec echecDuRemplissage_;  // the last one's, if it failed
    Lectures lectures_;
    std::condition_variable lu_;  // a read of `Present` ended
    bool arrete_ = false;
};

}  // namespace tabloire
