/*
 * Simulates a music server whose speakers advance with the clock, with no timer and no sound. Each
 * POST to /api is parsed, then run under one mutex, which guards the speakers' state. Before any
 * command is looked at, all speakers are brought up to the present instant, so commands and
 * descriptions start from current positions. The reply is made into text under the lock and sent
 * after it is released, with the configured delay.
 */
#include "musique_demo.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace demo {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

struct Piece {
    const char* titre;
    const char* artiste;
    const char* album;
    double duree;  // seconds
    int pochette;
    std::array<int, 3> sombre, accent;  // the cover's palette
};

// The queue is a ring, and its ranks are what `Lecteur::piste` and `FavoriDemo::piece` hold, so
// those must stay below its size. Each duration must be above zero, or the loop in `avancer` would
// not end.
constexpr std::array<Piece, 5> file{{
    {"Gymnopédie n° 1", "Erik Satie", "Gymnopédies et Gnossiennes", 205, 8, {38, 52, 84}, {140, 178, 255}},
    {"Prélude en do majeur, BWV 846", "Jean-Sébastien Bach", "Le Clavier bien tempéré", 142, 2, {24, 64, 50},
     {127, 224, 184}},
    {"Clair de lune", "Claude Debussy", "Suite bergamasque", 301, 4, {48, 38, 96}, {168, 155, 255}},
    {"Nocturne op. 9 n° 2", "Frédéric Chopin", "Nocturnes", 272, 1, {80, 36, 72}, {240, 138, 200}},
    {"Pavane pour une infante défunte", "Maurice Ravel", "Pavane", 384, 3, {92, 60, 24}, {255, 196, 107}},
}};

struct FavoriDemo {
    const char* type;  // the library's: "albums", "playlists", "radios"
    const char* nom;
    std::size_t piece;  // what playing it starts
};

constexpr std::array<FavoriDemo, 8> favoris{{
    {"albums", "Gymnopédies et Gnossiennes", 0},
    {"albums", "Le Clavier bien tempéré", 1},
    {"albums", "Suite bergamasque", 2},
    {"albums", "Nocturnes", 3},
    {"playlists", "Atelier du matin", 4},
    {"playlists", "Concentration", 1},
    {"radios", "France Musique", 2},
    {"radios", "Radio Classique", 0},
}};

std::string uriDe(const FavoriDemo& f, std::size_t rang) {
    return fmt::format("library://{}/{}", std::string_view(f.type).substr(0, std::string_view(f.type).size() - 1),
                       rang);
}

double secondes(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

MusiqueDemo::MusiqueDemo(std::string pochettes, unsigned short port, std::chrono::milliseconds retard)
    : pochettes_(std::move(pochettes)), retard_(retard) {
    const auto maintenant = std::chrono::system_clock::now();
    lecteurs_ = {{"salon", "Salon", "playing", 0, "", 83, maintenant, 35},
                 {"cuisine", "Cuisine", "idle", std::nullopt, "", 0, maintenant, 40}};

    // The server is created once the speakers exist, because its handler uses this object.
    auto table = std::make_shared<tabloire::plateforme::TableDesRoutes>();
    table->ajouter("POST /api", [this](tabloire::plateforme::Echange& e) { return repondre(e); });
    serveur_ = std::make_unique<essai::ServeurDeFaux>(table, "127.0.0.1:" + std::to_string(port));
}

// Where a playing speaker is now: the queue moves on at the end of a piece.
void MusiqueDemo::avancer(Lecteur& l, Instant maintenant) {
    // Nothing moves between two commands; the elapsed time is caught up here. From 83 s, 150 s
    // later gives 233 s, past the first piece's 205 s: the second piece stands at 28 s. The loop
    // crosses several pieces after a long silence.
    if (l.etat == "playing" && l.piste) {
        l.position += std::chrono::duration<double>(maintenant - l.depuis).count();
        while (l.position >= file[*l.piste].duree) {
            l.position -= file[*l.piste].duree;
            l.piste = (*l.piste + 1) % file.size();
            l.titreFavori.clear();
        }
    }
    // Redated even when paused or idle, so time spent in pause is not added on resuming.
    l.depuis = maintenant;
}

json MusiqueDemo::decrire(const Lecteur& l) const {
    json j{{"player_id", l.id},
           {"name", l.nom},
           {"playback_state", l.etat},
           {"volume_level", l.volume},
           {"elapsed_time", l.position},
           {"elapsed_time_last_updated", secondes(l.depuis)},
           {"active_source", ""},
           {"available", true},
           {"enabled", true},
           {"hide_in_ui", false}};
    // A speaker without a piece has no `current_media` at all, rather than an empty one.
    if (l.piste) {
        const Piece& p = file[*l.piste];
        j["current_media"] = {{"title", l.titreFavori.empty() ? p.titre : l.titreFavori},
                              {"artist", p.artiste},
                              {"album", p.album},
                              {"image_url", fmt::format("{}/pochette/{}.svg", pochettes_, p.pochette)},
                              {"duration", p.duree},
                              {"palette", {{"background_dark", p.sombre}, {"on_dark", p.accent}}}};
    }
    return j;
}

// Gives null when `args` is no object, when the key is missing or not a string, or when no speaker
// has that identifier. The pointer stays valid because the list does not change size after
// construction.
MusiqueDemo::Lecteur* MusiqueDemo::lecteur(const json& args, const char* cle) {
    if (!args.is_object() || !args.contains(cle) || !args[cle].is_string()) return nullptr;
    auto it = std::find_if(lecteurs_.begin(), lecteurs_.end(), [&](const Lecteur& l) { return l.id == args[cle]; });
    return it == lecteurs_.end() ? nullptr : &*it;
}

// The answer's body, or a {"details": …} object for a command it cannot do.
json MusiqueDemo::executer(const std::string& commande, const json& args, Instant maintenant) {
    for (auto& l : lecteurs_) avancer(l, maintenant);
    if (commande == "players/all") {
        json liste = json::array();
        for (const auto& l : lecteurs_) liste.push_back(decrire(l));
        return liste;
    }
    if (commande == "player_queues/get") {
        const Lecteur* l = lecteur(args, "queue_id");
        if (l == nullptr) return {{"details", "file inconnue"}};
        return {{"queue_id", l->id}, {"flow_mode", false}, {"elapsed_time", l->position},
                {"elapsed_time_last_updated", secondes(l->depuis)}};
    }
    if (commande.starts_with("music/") && commande.ends_with("/library_items")) {
        // 6 and 14 are the lengths of the prefix and the suffix: "music/albums/library_items"
        // leaves "albums". An unknown kind gives an empty list, not an error.
        const std::string type = commande.substr(6, commande.size() - 6 - 14);
        json items = json::array();
        for (std::size_t i = 0; i < favoris.size(); ++i) {
            if (favoris[i].type == type) items.push_back({{"uri", uriDe(favoris[i], i)}, {"name", favoris[i].nom}});
        }
        return items;
    }
    if (commande == "player_queues/play_media") {
        Lecteur* l = lecteur(args, "queue_id");
        if (l == nullptr) return {{"details", "enceinte inconnue"}};
        for (std::size_t i = 0; i < favoris.size(); ++i) {
            if (args.value("media", "") != uriDe(favoris[i], i)) continue;
            l->piste = favoris[i].piece;
            // Only a radio shows its own name as the title; for an album or a playlist the piece's
            // title stays.
            l->titreFavori = std::string_view(favoris[i].type) == "radios" ? favoris[i].nom : "";
            l->position = 0;
            l->etat = "playing";
            return nullptr;
        }
        return {{"details", "média introuvable"}};
    }
    // The commands from here on name a speaker by `player_id`, so an unknown command without a
    // valid speaker is answered here too.
    Lecteur* l = lecteur(args, "player_id");
    if (l == nullptr) return {{"details", fmt::format("commande inconnue ou enceinte absente : {}", commande)}};
    if (commande == "players/cmd/play_pause") {
        if (!l->piste) l->piste = 0;
        l->etat = l->etat == "playing" ? "paused" : "playing";
    } else if (commande == "players/cmd/next" || commande == "players/cmd/previous") {
        const std::size_t n = file.size();
        // Going back adds n - 1 instead of subtracting, since the rank is unsigned: from 0, (0 +
        // 4) % 5 gives 4. With no piece yet, both count from 0.
        l->piste = (l->piste.value_or(0) + (commande.ends_with("next") ? 1 : n - 1)) % n;
        l->titreFavori.clear();
        l->position = 0;
        // A paused speaker changes piece but stays paused.
        if (l->etat == "idle") l->etat = "playing";
    } else if (commande == "players/cmd/volume_set") {
        if (!args.contains("volume_level") || !args["volume_level"].is_number()) return {{"details", "volume absent"}};
        l->volume = std::clamp(args["volume_level"].get<int>(), 0, 100);
    } else {
        return {{"details", fmt::format("commande inconnue : {}", commande)}};
    }
    return nullptr;
}

asio::awaitable<void> MusiqueDemo::repondre(tabloire::plateforme::Echange& e) {
    auto corps = co_await e.lireCorps(1 << 16);
    // With exceptions turned off, text that is not JSON gives a discarded value; it is no object,
    // so the command stays empty and is refused by `executer`.
    json objet = json::parse(corps.octets, nullptr, false);
    std::string reponse;
    {
        // The block ends before the reply is awaited, so the lock is not held during the delay and
        // other requests can go on.
        std::lock_guard v(mu_);
        const std::string commande = objet.is_object() ? objet.value("command", "") : "";
        const json args = objet.is_object() && objet.contains("args") ? objet["args"] : json::object();
        reponse = executer(commande, args, std::chrono::system_clock::now()).dump();
    }
    // (Built apart: g++ 12 mishandles such temporaries across co_await.)
    essai::ReponseScriptee r{200, std::move(reponse), retard_};
    co_await essai::repondreScript(e, std::move(r));
}

}  // namespace demo
