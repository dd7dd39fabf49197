#pragma once
// A small Music Assistant of our own for the tests: POST /api answers the
// commands the screen sends, in the shapes the music server uses, records
// every request, and can be told to answer a command otherwise (status, body,
// "details" error, delay).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

    void lecteurs(nlohmann::json liste);
    void file(const std::string& id, nlohmann::json file);
    void bibliotheque(const std::string& type, nlohmann::json items);
    // Lists wrapped in {"result": …} rather than bare arrays.
    void enveloppe(bool oui);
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
    boost::asio::awaitable<void> repondre(tabloire::plateforme::Echange& e);

    mutable std::mutex mu_;
    nlohmann::json lecteurs_ = nlohmann::json::array();
    std::map<std::string, nlohmann::json> files_;
    std::map<std::string, nlohmann::json> bibliotheque_;
    bool enveloppe_ = false;
    std::map<std::string, ReponseScriptee> scripts_;
    std::vector<Requete> requetes_;

    std::unique_ptr<ServeurDeFaux> serveur_;  // last: it goes first
};

// A player as "players/all" lists it.
nlohmann::json lecteur(const std::string& id, const std::string& nom, const std::string& etat,
                       bool media = true);

}  // namespace essai
