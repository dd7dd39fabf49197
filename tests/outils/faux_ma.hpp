#pragma once
// A small Music Assistant of our own for the tests: POST /api answers the
// commands the screen sends, in the shapes and with the refusals of the music
// server (its webserver controller: plain-text errors, 401 and 403 from its
// tokens and scopes, `null` for an unknown queue, a play that answers once the
// player plays), records every request, and can be told to answer a command
// otherwise (status, body, "details" error, delay).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plateforme/http/http.hpp"
#include "serveur_de_faux.hpp"

namespace essai {

class FauxMA {
public:
    FauxMA();

    std::string base() const { return serveur_->base(); }
    unsigned short port() const { return serveur_->port(); }

    void lecteurs(nlohmann::json liste);
    void file(const std::string& id, nlohmann::json file);
    void bibliotheque(const std::string& type, nlohmann::json items);
    // Lists wrapped in {"result": …} rather than bare arrays.
    void enveloppe(bool oui);
    // "player_queues/play_media" answers once the player plays, this long
    // after the request: the player then shows in "players/all" as playing
    // the media, and the command answers `null`.
    void demarrageLecture(std::chrono::milliseconds delai);
    // A token the server knows, with the scopes of its account ("*": all of
    // them). Until one is declared, any bearer token has every scope; after,
    // another token is refused 401 as the music server refuses it.
    void jeton(const std::string& jeton, std::set<std::string> portees);
    // This command answers so, after this delay, whatever the state says.
    void script(const std::string& commande, int statut, std::string corps,
                std::chrono::milliseconds delai = std::chrono::milliseconds(0));
    void retirerScript(const std::string& commande);

    struct Requete {
        std::string messageId;
        std::string commande;
        std::optional<nlohmann::json> args;
        std::string autorisation;
        std::string typeContenu;
        std::vector<std::string> entetes;  // the names, lower case, sorted
    };
    std::vector<Requete> requetes() const;
    int nombre(const std::string& commande) const;
    void oublier();

private:
    struct Reponse {
        int statut = 200;
        std::string corps;
        std::chrono::milliseconds delai{0};
        // A play, held for `delai`: this player then plays this media.
        std::string lecteur, media;
    };
    boost::asio::awaitable<void> repondre(tabloire::plateforme::Echange& e);
    // What the music server answers, from the state; under the lock.
    Reponse executer(const Requete& r);
    void demarrer(const std::string& lecteur, const std::string& media);

    mutable std::mutex mu_;
    nlohmann::json lecteurs_ = nlohmann::json::array();
    std::map<std::string, nlohmann::json> files_;
    std::map<std::string, nlohmann::json> bibliotheque_;
    bool enveloppe_ = false;
    std::chrono::milliseconds demarrage_{0};
    std::map<std::string, std::set<std::string>> jetons_;
    std::map<std::string, ReponseScriptee> scripts_;
    std::vector<Requete> requetes_;

    std::unique_ptr<ServeurDeFaux> serveur_;  // last: it goes first
};

// A player as "players/all" lists it.
nlohmann::json lecteur(const std::string& id, const std::string& nom, const std::string& etat,
                       bool media = true);

// The scope the music server asks of a command it knows ("players.read",
// "queues.control", …); nothing for a command it does not know.
std::optional<std::string> porteeDe(const std::string& commande);

}  // namespace essai
