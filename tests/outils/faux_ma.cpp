/*
 * Imitates a music server's command endpoint from state held in memory. A POST reaches repondre,
 * which parses and records it, then takes its answer from a body check, a script or executer.
 * executer decides under mu_ but does not wait; a play returns a delay, a player and a media, and
 * repondre waits with the mutex released before demarrer updates the player. Setters, getters and
 * these steps share that mutex.
 */
#include "faux_ma.hpp"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace essai {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The music server's own words (music_assistant/controllers/webserver/
// controller.py and helpers/auth_middleware.py): every refusal is plain
// text; an exception of a command that is not a refusal of its arguments'
// data (a missing or mistyped argument, an unknown player or media) is 500
// with these words only.
constexpr const char* erreurInterneMA = "Internal server error";
constexpr const char* authentificationMA = "Authentication required";

// The arguments a command cannot go without, and whether each is a number.
struct ArgumentRequis {
    const char* nom;
    bool nombre;
};

// Also serves as the list of known commands: porteeDe looks a "players/cmd/" name up here, so a
// new player command needs its entry to be accepted.
const std::map<std::string, std::vector<ArgumentRequis>>& argumentsRequis() {
    static const std::map<std::string, std::vector<ArgumentRequis>> table{
        {"players/all", {}},
        {"player_queues/get", {{"queue_id", false}}},
        {"players/cmd/play_pause", {{"player_id", false}}},
        {"players/cmd/next", {{"player_id", false}}},
        {"players/cmd/previous", {{"player_id", false}}},
        {"players/cmd/volume_set", {{"player_id", false}, {"volume_level", true}}},
        {"player_queues/play_media", {{"queue_id", false}, {"media", false}}},
    };
    return table;
}

// The size test demands a type between the two parts: "music//library_items" has 20 characters and
// is refused, as is "music/library_items", where prefix and suffix share a slash.
// "music/albums/library_items" passes.
bool bibliothequeMA(const std::string& commande) {
    return commande.starts_with("music/") && commande.ends_with("/library_items") &&
        commande.size() > std::string("music//library_items").size();
}

// A command without an entry, such as a library listing, passes with whatever it has; extra
// arguments are ignored.
bool argumentsValables(const std::string& commande, const std::optional<json>& args) {
    auto requis = argumentsRequis().find(commande);
    if (requis == argumentsRequis().end()) return true;
    for (const auto& a : requis->second) {
        if (!args || !args->is_object() || !args->contains(a.nom)) return false;
        const json& v = (*args)[a.nom];
        // Checking the type here lets executer call get<std::string>() later without it throwing.
        if (a.nombre ? !v.is_number() : !v.is_string()) return false;
    }
    return true;
}

double secondesMurales() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

}  // namespace

std::optional<std::string> porteeDe(const std::string& commande) {
    if (commande == "players/all") return "players.read";
    if (commande == "player_queues/get") return "queues.read";
    if (commande == "player_queues/play_media") return "queues.control";
    // "players/cmd/next" is in the table and gets its scope; a "players/cmd/" name missing from it
    // falls through to nullopt, which executer answers with 400.
    if (commande.starts_with("players/cmd/") && argumentsRequis().contains(commande)) return "players.control";
    if (bibliothequeMA(commande)) return "library.read";
    return std::nullopt;
}

json lecteur(const std::string& id, const std::string& nom, const std::string& etat, bool media) {
    json l{{"player_id", id}, {"name", nom}, {"playback_state", etat}, {"volume_level", 40},
           {"elapsed_time", 10.0}, {"elapsed_time_last_updated", 0}, {"active_source", ""},
           {"available", true}, {"enabled", true}, {"hide_in_ui", false}};
    // Without media the key is absent altogether, not null.
    if (media) l["current_media"] = {{"title", "Titre de " + nom}, {"artist", "Artiste"}, {"album", "Album"},
                                     {"image_url", "https://images/" + id + ".jpg"}, {"duration", 200.0}};
    return l;
}

FauxMA::FauxMA() {
    auto table = std::make_shared<tabloire::plateforme::TableDesRoutes>();
    table->ajouter("POST /api", [this](tabloire::plateforme::Echange& e) { return repondre(e); });
    serveur_ = std::make_unique<ServeurDeFaux>(table);
}


void FauxMA::lecteurs(json liste) {
    std::lock_guard v(mu_);
    lecteurs_ = std::move(liste);
}
void FauxMA::file(const std::string& id, json f) {
    std::lock_guard v(mu_);
    files_[id] = std::move(f);
}
void FauxMA::bibliotheque(const std::string& type, json items) {
    std::lock_guard v(mu_);
    bibliotheque_[type] = std::move(items);
}
void FauxMA::enveloppe(bool oui) {
    std::lock_guard v(mu_);
    enveloppe_ = oui;
}
void FauxMA::demarrageLecture(std::chrono::milliseconds delai) {
    std::lock_guard v(mu_);
    demarrage_ = delai;
}
void FauxMA::jeton(const std::string& jeton, std::set<std::string> portees) {
    std::lock_guard v(mu_);
    jetons_[jeton] = std::move(portees);
}
void FauxMA::script(const std::string& commande, int statut, std::string corps, std::chrono::milliseconds delai) {
    std::lock_guard v(mu_);
    scripts_[commande] = {statut, std::move(corps), delai};
}
void FauxMA::retirerScript(const std::string& commande) {
    std::lock_guard v(mu_);
    scripts_.erase(commande);
}
// Returns a copy, so the caller can go through it while new requests are being recorded.
std::vector<FauxMA::Requete> FauxMA::requetes() const {
    std::lock_guard v(mu_);
    return requetes_;
}
int FauxMA::nombre(const std::string& commande) const {
    std::lock_guard v(mu_);
    int n = 0;
    for (const auto& r : requetes_) n += r.commande == commande;
    return n;
}
void FauxMA::oublier() {
    std::lock_guard v(mu_);
    requetes_.clear();
}

// The fields of the result are status, body, delay, player and media; the last two are filled only
// by a play, and repondre takes a non-empty player as the sign to start it.
FauxMA::Reponse FauxMA::executer(const Requete& r) {
    // In the server's order: the command, then the token and its scope, then
    // the arguments, then the command itself.
    auto portee = porteeDe(r.commande);
    if (!portee) return {400, "Invalid Command: " + r.commande, {}, {}, {}};
    const std::string bearer = "Bearer ";
    // "Bearer " with nothing after it is refused as well, even when no token has been declared.
    if (!r.autorisation.starts_with(bearer) || r.autorisation.size() == bearer.size())
        return {401, authentificationMA, {}, {}, {}};
    // With no declared token both the token and the scope checks are skipped.
    if (!jetons_.empty()) {
        auto compte = jetons_.find(r.autorisation.substr(bearer.size()));
        if (compte == jetons_.end()) return {401, authentificationMA, {}, {}, {}};
        if (!compte->second.contains("*") && !compte->second.contains(*portee))
            return {403, "This command requires the " + *portee + " scope", {}, {}, {}};
    }
    // Coming after the token checks, a bad argument sent with a bad token gives 401, not 500. The
    // code below dereferences r.args and relies on this check having passed.
    if (!argumentsValables(r.commande, r.args)) return {500, erreurInterneMA, {}, {}, {}};

    // Only lists go through here, so enveloppe_ turns [] into {"result":[]} but leaves a queue or
    // a null as it is.
    auto liste = [&](const json& l) { return enveloppe_ ? json{{"result", l}}.dump() : l.dump(); };
    // The pointer leads into lecteurs_ itself, so writing through it changes the state that
    // "players/all" shows; it holds only while the mutex is held.
    auto joueur = [&](const std::string& id) -> json* {
        for (auto& l : lecteurs_) {
            if (l.is_object() && l.value("player_id", "") == id) return &l;
        }
        return nullptr;
    };
    if (r.commande == "players/all") return {200, liste(lecteurs_), {}, {}, {}};
    if (r.commande == "player_queues/get") {
        auto f = files_.find((*r.args)["queue_id"].get<std::string>());
        return {200, f == files_.end() ? "null" : f->second.dump(), {}, {}, {}};
    }
    if (bibliothequeMA(r.commande)) {
        // 6 is the length of "music/" and 14 that of "/library_items":
        // "music/albums/library_items" has 26 characters, which leaves 6, "albums".
        std::string type = r.commande.substr(6, r.commande.size() - 6 - 14);
        auto b = bibliotheque_.find(type);
        return {200, liste(b == bibliotheque_.end() ? json::array() : b->second), {}, {}, {}};
    }
    if (r.commande == "player_queues/play_media") {
        const auto file = (*r.args)["queue_id"].get<std::string>();
        const auto media = (*r.args)["media"].get<std::string>();
        // The media may be in a library of any type; it is recognised by its "uri".
        bool connu = false;
        for (const auto& [type, items] : bibliotheque_) {
            for (const auto& i : items) connu = connu || (i.is_object() && i.value("uri", "") == media);
        }
        // An unknown queue or media is an exception of the command: 500.
        if (!joueur(file) || !connu) return {500, erreurInterneMA, {}, {}, {}};
        // No player is changed yet: the body is ready, but the play takes effect in demarrer once
        // the delay is over.
        return {200, "null", demarrage_, file, media};
    }
    // players/cmd/…: the player must exist; the volume is then its new one.
    json* l = joueur((*r.args)["player_id"].get<std::string>());
    if (!l) return {500, erreurInterneMA, {}, {}, {}};
    // Of the player commands only this one changes the state; play_pause, next and previous just
    // check that the player exists.
    if (r.commande == "players/cmd/volume_set") (*l)["volume_level"] = (*r.args)["volume_level"];
    return {200, "null", {}, {}, {}};
}

// Takes the mutex itself, so it must be called without it: std::mutex is not recursive, and
// executer runs with it held. If the player has left the list during the delay, nothing changes.
void FauxMA::demarrer(const std::string& id, const std::string& media) {
    std::lock_guard v(mu_);
    // The media's own address serves as title when no library item matches or the item has no
    // name.
    std::string titre = media;
    for (const auto& [type, items] : bibliotheque_) {
        for (const auto& i : items) {
            if (i.is_object() && i.value("uri", "") == media) titre = i.value("name", media);
        }
    }
    for (auto& l : lecteurs_) {
        if (!l.is_object() || l.value("player_id", "") != id) continue;
        l["playback_state"] = "playing";
        l["current_media"] = {{"uri", media}, {"title", titre},  {"artist", ""},
                              {"album", ""},  {"image_url", ""}, {"duration", 0.0}};
        l["elapsed_time"] = 0.0;
        // Dates the position 0 just set, so the two fields describe the same moment.
        l["elapsed_time_last_updated"] = secondesMurales();
        l["active_source"] = id;
    }
}

asio::awaitable<void> FauxMA::repondre(tabloire::plateforme::Echange& e) {
    auto corps = co_await e.lireCorps(1 << 20);
    // With exceptions turned off, malformed text gives a discarded value; is_object() is false for
    // it, which leads to the 400 below.
    json objet = json::parse(corps.octets, nullptr, false);
    Requete r;
    if (objet.is_object()) {
        r.messageId = objet.value("message_id", "");
        r.commande = objet.value("command", "");
        if (objet.contains("args")) r.args = objet["args"];
    }
    r.autorisation = std::string(e.entete("Authorization"));
    r.typeContenu = std::string(e.entete("Content-Type"));
    r.entetes = nomsDesEntetes(e);
    Reponse envoi;
    {
        // The block ends before the wait, so other requests and the setters go on during a delay,
        // and demarrer can lock again.
        std::lock_guard v(mu_);
        // Recorded ahead of the checks, so refused and unreadable requests appear in requetes()
        // too.
        requetes_.push_back(r);
        if (corps.octets.empty()) {
            envoi = {400, "Body required", {}, {}, {}};
        } else if (!objet.is_object()) {
            envoi = {400, "Invalid JSON: " + corps.octets, {}, {}, {}};
        } else if (!objet.contains("command") || !objet["command"].is_string()) {
            envoi = {400, "Invalid JSON: missing required field", {}, {}, {}};
        } else if (auto s = scripts_.find(r.commande); s != scripts_.end()) {
            envoi = {s->second.statut, s->second.corps, s->second.delai, {}, {}};
        } else {
            envoi = executer(r);
        }
    }
    if (envoi.delai.count() > 0) {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, envoi.delai);
        // as_tuple hands back the error code as a value, so a cancelled timer does not throw out
        // of the handler.
        auto [attente] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)attente;  // the fake's own timer: it only ends when the fake goes
    }
    // The player plays before the command answers, as the music server
    // waits for it to report so.
    if (!envoi.lecteur.empty()) demarrer(envoi.lecteur, envoi.media);
    tabloire::plateforme::ReponseHTTP rep;
    rep.statut = static_cast<unsigned>(envoi.statut);
    // Successes are its JSON answers, refusals and errors plain text.
    rep.entetes = {{"Content-Type", envoi.statut < 400 ? "application/json" : "text/plain; charset=utf-8"}};
    // Depends on the status alone, so a scripted 401 carries the challenge as well.
    if (envoi.statut == 401) rep.entetes.emplace_back("WWW-Authenticate", "Bearer realm=\"Music Assistant\"");
    rep.corps = std::move(envoi.corps);
    co_await e.repondre(std::move(rep));
}

}  // namespace essai
