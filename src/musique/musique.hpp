#pragma once
// The client of the Music Assistant server: the track shown, the speakers, the
// favourites, and the commands of the screen (commandes.cpp). What the music
// server itself writes, and the rules that read it, are in ma.hpp.
//
// Every call blocks on the music server (3 s at most per request, 10 s for
// the request that starts a favourite): call it on the worker pool. The
// client's lock guards `dernier_` and the favourites cache only, and is never
// held during a request. The favourites are refilled by one caller at a time;
// the others block until it is done, which is one more reason to stay off the
// I/O threads.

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

class ClientMA {
public:
    ClientMA(std::string base, std::string jeton, plateforme::HorlogeMurale horloge = {});

    const std::string Base;
    const std::string Jeton;

    struct Lecture {
        std::optional<Morceau> morceau;
        std::vector<Enceinte> enceintes;
    };
    plateforme::Resultat<Lecture> Lire();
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

    plateforme::HorlogeMurale horloge_;
    plateforme::ClientHTTP client_;
    mutable std::mutex mu_;
    std::string dernier_;
    std::vector<Favori> favoris_;
    std::optional<std::chrono::system_clock::time_point> favorisLus_;
    std::condition_variable favorisRemplis_;
    bool remplissageEnCours_ = false;
    std::uint64_t remplissages_ = 0;        // finished refills, for the waiters
    plateforme::Echec echecDuRemplissage_;  // the last one's, if it failed
};

}  // namespace tabloire
