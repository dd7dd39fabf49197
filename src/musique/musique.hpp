#pragma once
// The client of the Music Assistant server: the track shown, the speakers, the
// favourites, and the commands of the screen (musique_commande.cpp).
//
// Every call blocks on the music server (3 s at most per request): call it on
// the worker pool. The client's lock guards `dernier_` and the favourites
// cache only, and is never held during a request.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "plateforme/horloge.hpp"
#include "plateforme/http/client.hpp"
#include "plateforme/erreur.hpp"
#include "plateforme/json/json.hpp"
#include "plateforme/json/lecture.hpp"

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

// What the music server says of a player ("players/all").
struct mediaMA {
    std::string Title, Artist, Album, ImageURL;
    double Duration = 0;
    plateforme::json::Brut Palette;
};

struct lecteurMA {
    std::string PlayerID;
    std::optional<std::int64_t> VolumeLevel;
    std::string Name;
    std::string PlaybackState;
    std::optional<mediaMA> CurrentMedia;
    double ElapsedTime = 0;
    double ElapsedTimeLastUpdated = 0;  // seconds since the epoch; 0 or less: unknown
    std::string ActiveSource;
    std::optional<bool> Available;
    std::optional<bool> Enabled;
    bool HideInUI = false;
};

constexpr auto champsJSON(const mediaMA*) {
    using namespace plateforme::json;
    return std::tuple{champ("title", &mediaMA::Title),         champ("artist", &mediaMA::Artist),
                      champ("album", &mediaMA::Album),         champ("image_url", &mediaMA::ImageURL),
                      champ("duration", &mediaMA::Duration),   champ("palette", &mediaMA::Palette)};
}

constexpr auto champsJSON(const lecteurMA*) {
    using namespace plateforme::json;
    return std::tuple{champ("player_id", &lecteurMA::PlayerID),
                      champ("volume_level", &lecteurMA::VolumeLevel),
                      champ("name", &lecteurMA::Name),
                      champ("playback_state", &lecteurMA::PlaybackState),
                      champ("current_media", &lecteurMA::CurrentMedia),
                      champ("elapsed_time", &lecteurMA::ElapsedTime),
                      champ("elapsed_time_last_updated", &lecteurMA::ElapsedTimeLastUpdated),
                      champ("active_source", &lecteurMA::ActiveSource),
                      champ("available", &lecteurMA::Available),
                      champ("enabled", &lecteurMA::Enabled),
                      champ("hide_in_ui", &lecteurMA::HideInUI)};
}

// A library item ("music/<type>/library_items").
struct imageMA {
    std::string Type, Path;
    bool RemotelyAccessible = false;
};
struct metadonneesMA {
    std::vector<imageMA> Images;
};
struct favoriMA {
    std::string URI, Name;
    metadonneesMA Metadata;
};

constexpr auto champsJSON(const imageMA*) {
    using namespace plateforme::json;
    return std::tuple{champ("type", &imageMA::Type), champ("path", &imageMA::Path),
                      champ("remotely_accessible", &imageMA::RemotelyAccessible)};
}
constexpr auto champsJSON(const metadonneesMA*) {
    using namespace plateforme::json;
    return std::tuple{champ("images", &metadonneesMA::Images)};
}
constexpr auto champsJSON(const favoriMA*) {
    using namespace plateforme::json;
    return std::tuple{champ("uri", &favoriMA::URI), champ("name", &favoriMA::Name),
                      champ("metadata", &favoriMA::Metadata)};
}

// The arguments of a command: texts, integers and booleans.
using ValeurMA = std::variant<std::string, std::int64_t, bool>;
using ArgumentsMA = std::vector<std::pair<std::string, ValeurMA>>;

// A list answer: a bare array, or the envelope {"result": [...], "details": "..."}.
template <class T>
struct enveloppeMA {
    std::vector<T> Result;
    std::string Details;
};
template <class T>
constexpr auto champsJSON(const enveloppeMA<T>*) {
    using namespace plateforme::json;
    return std::tuple{champ("result", &enveloppeMA<T>::Result), champ("details", &enveloppeMA<T>::Details)};
}

plateforme::Echec erreurDeListe(std::string_view details);

template <class T>
plateforme::Resultat<std::vector<T>> decoderListe(std::string_view brut) {
    auto debut = brut.find_first_not_of(" \t\r\n");
    if (debut == std::string_view::npos) return plateforme::Erreur("music assistant a répondu un corps vide");
    brut.remove_prefix(debut);
    if (brut.front() == '[') {
        std::vector<T> liste;
        if (auto e = plateforme::json::decoder(brut, liste)) return plateforme::Erreur(e->message);
        return liste;
    }
    enveloppeMA<T> enveloppe;
    if (auto e = plateforme::json::decoder(brut, enveloppe)) return plateforme::Erreur(e->message);
    if (auto e = erreurDeListe(enveloppe.Details)) return *e;
    return std::move(enveloppe.Result);
}

// Pure pieces of the now-playing rules.
Morceau morceauDe(const lecteurMA& l, std::chrono::system_clock::time_point maintenant);
std::vector<Enceinte> enceintesDe(const std::vector<lecteurMA>& lecteurs, std::string_view choisi);
Palette lirePalette(const plateforme::json::Brut& brut);
std::string hexRVB(const std::vector<std::int64_t>& c);
std::string pochetteDe(const favoriMA& f);

// The library types read as favourites, in this order.
inline constexpr std::string_view typesFavoris[] = {"albums", "playlists", "radios", "artists", "tracks"};

class ClientMA {
public:
    ClientMA(std::string base, std::string jeton, HorlogeMurale horloge = {});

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
    plateforme::Resultat<std::string> lire(std::string_view commande, const std::optional<ArgumentsMA>& args);
    plateforme::Echec envoyer(std::string_view commande, const ArgumentsMA& args);
    plateforme::Resultat<std::vector<lecteurMA>> lecteurs();
    std::optional<Morceau> choisir(std::vector<lecteurMA>& lecteurs);
    Morceau montrer(lecteurMA& l);
    void positionDeLaFile(lecteurMA& l);
    plateforme::Resultat<std::int64_t> volumeDe(const std::string& lecteur);

    HorlogeMurale horloge_;
    plateforme::ClientHTTP client_;
    mutable std::mutex mu_;
    std::string dernier_;
    std::vector<Favori> favoris_;
    std::optional<std::chrono::system_clock::time_point> favorisLus_;
};

}  // namespace tabloire
