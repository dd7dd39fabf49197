#pragma once
// What the Music Assistant server writes (its players, queues, library items,
// list envelopes) and the pure rules that turn it into the view's records.
// For the client and its tests; the rest of the system reads musique.hpp.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "musique/musique.hpp"
#include "plateforme/erreur.hpp"
#include "plateforme/json/json.hpp"
#include "plateforme/json/lecture.hpp"

namespace tabloire {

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

// A queue ("player_queues/get"): in flow mode, it keeps the position itself.
struct fileMA {
    bool FlowMode = false;
    double ElapsedTime = 0;
    double ElapsedTimeLastUpdated = 0;
};
constexpr auto champsJSON(const fileMA*) {
    using namespace plateforme::json;
    return std::tuple{champ("flow_mode", &fileMA::FlowMode), champ("elapsed_time", &fileMA::ElapsedTime),
                      champ("elapsed_time_last_updated", &fileMA::ElapsedTimeLastUpdated)};
}

// A track's palette, kept raw in `mediaMA::Palette`: RGB triplets.
struct paletteMA {
    std::vector<std::int64_t> BackgroundDark, Accent, OnDark;
};
constexpr auto champsJSON(const paletteMA*) {
    using namespace plateforme::json;
    return std::tuple{champ("background_dark", &paletteMA::BackgroundDark), champ("accent", &paletteMA::Accent),
                      champ("on_dark", &paletteMA::OnDark)};
}

// The answer of a command, when it says why it failed.
struct detailsMA {
    std::string Details;
};
constexpr auto champsJSON(const detailsMA*) {
    using namespace plateforme::json;
    return std::tuple{champ("details", &detailsMA::Details)};
}

// The arguments of a command: texts, integers and booleans.
using ValeurMA = std::variant<std::string, std::int64_t, bool>;
struct ArgumentsMA : std::vector<std::pair<std::string, ValeurMA>> {
    using vector::vector;
};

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
// The position of a player from its queue's answer, when the queue plays in
// flow mode; an unreadable answer changes nothing.
void positionDeFile(lecteurMA& l, std::string_view reponse);
// The favourites of one library type: named ones with a URI, by name.
std::vector<Favori> favorisDe(const std::vector<favoriMA>& items, std::string_view type);
// Why a command answered below 400 still failed, from its body; nothing when it did not.
plateforme::Echec echecDeCommande(std::string_view reponse);
// By name compared after lowering to Unicode lower case, byte by byte; stable.
void trierParNom(std::vector<Favori>& favoris);

// "player_queues/play_media" answers only once the player reports that it
// plays, seconds later on a slow speaker: its own deadline, where the other
// requests keep the client's 3 s.
inline constexpr std::chrono::seconds delaiDemarrage{10};

// The library types read as favourites, in this order.
inline constexpr std::string_view typesFavoris[] = {"albums", "playlists", "radios", "artists", "tracks"};

}  // namespace tabloire
