/*
 * Imitates a music server whose commands all arrive as JSON on POST /api. `repondre` reads the
 * command from the body, records the request with its headers, then answers from the players,
 * queues and library the test has set. A script for that command overrides the built-in answer.
 * One mutex guards the settings and the record, so tests can change or read them between and
 * during requests.
 */
#include "faux_ma.hpp"

#include <stdexcept>


namespace essai {

namespace asio = boost::asio;
using nlohmann::json;

// Without media the "current_media" key is absent rather than null.
json lecteur(const std::string& id, const std::string& nom, const std::string& etat, bool media) {
    json l{{"player_id", id}, {"name", nom}, {"playback_state", etat}, {"volume_level", 40},
           {"elapsed_time", 10.0}, {"elapsed_time_last_updated", 0}, {"active_source", ""},
           {"available", true}, {"enabled", true}, {"hide_in_ui", false}};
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
// Wraps player and library lists as {"result": [...]}; queue answers and the plain "null" keep
// their form.
void FauxMA::enveloppe(bool oui) {
    std::lock_guard v(mu_);
    enveloppe_ = oui;
}
// Keyed by command, not by path, since all requests share one route. It lasts until
// `retirerScript`.
void FauxMA::script(const std::string& commande, int statut, std::string corps, std::chrono::milliseconds delai) {
    std::lock_guard v(mu_);
    scripts_[commande] = {statut, std::move(corps), delai};
}
void FauxMA::retirerScript(const std::string& commande) {
    std::lock_guard v(mu_);
    scripts_.erase(commande);
}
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
// Clears only the record, so `nombre` restarts from zero while scripts, players, queues and
// library stay.
void FauxMA::oublier() {
    std::lock_guard v(mu_);
    requetes_.clear();
}

asio::awaitable<void> FauxMA::repondre(tabloire::plateforme::Echange& e) {
    auto corps = co_await e.lireCorps(1 << 20);
    // With exceptions off, invalid JSON gives a discarded value that is not an object. The request
    // is then still recorded, with an empty command.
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
    std::optional<ReponseScriptee> script;
    int statut = 200;
    std::string reponse;
    {
        // The block limits the lock to recording and choosing. The answer is built into local
        // values, so the lock is released before `co_await` and a delayed script does not block
        // the test.
        std::lock_guard v(mu_);
        requetes_.push_back(r);
        if (auto s = scripts_.find(r.commande); s != scripts_.end()) script = s->second;
        auto liste = [&](const json& l) { return enveloppe_ ? json{{"result", l}}.dump() : l.dump(); };
        if (r.commande == "players/all") {
            reponse = liste(lecteurs_);
        } else if (r.commande == "player_queues/get") {
            // A request without arguments or "queue_id" looks up the empty id. An id with no queue
            // set gets a 404 with an empty body.
            std::string id = r.args ? r.args->value("queue_id", "") : "";
            if (auto f = files_.find(id); f != files_.end()) {
                reponse = f->second.dump();
            } else {
                statut = 404;
            }
        } else if (r.commande.starts_with("music/") && r.commande.ends_with("/library_items")) {
            // Cuts out the type between "music/" (6 characters) and "/library_items" (14):
            // "music/tracks/library_items" has 26, which leaves 6, "tracks". A type never set
            // gives an empty list, not an error.
            std::string type = r.commande.substr(6, r.commande.size() - 6 - 14);
            auto b = bibliotheque_.find(type);
            reponse = liste(b == bibliotheque_.end() ? json::array() : b->second);
        } else {
            reponse = "null";  // a command that did as told
        }
    }
    // (Built apart: g++ 12 mishandles such temporaries across co_await.)
    ReponseScriptee envoi = script ? *script : ReponseScriptee{statut, std::move(reponse), {}};
    co_await repondreScript(e, std::move(envoi));
}

}  // namespace essai
