#pragma once
// A small weather service of our own for the tests: GET /v1/forecast and
// GET /v1/search in the Open-Meteo shapes; records every query string; can be
// told to answer a path otherwise (status, body, delay).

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

class FausseMeteo {
public:
    // On this loopback port; 0: one the system chooses.
    explicit FausseMeteo(unsigned short port = 0);

    std::string base() const { return serveur_->base(); }

    void prevision(nlohmann::json p);
    // The "results" of /v1/search; when empty, the answer has none, as the real geocoder's.
    void lieux(nlohmann::json resultats);
    void script(const std::string& chemin, int statut, std::string corps,
                std::chrono::milliseconds delai = std::chrono::milliseconds(0));
    void retirerScript(const std::string& chemin);

    struct Requete {
        std::string chemin;
        std::string requete;
        std::vector<std::string> entetes;  // the names, lower case, sorted
    };
    std::vector<Requete> requetes() const;
    int nombre(const std::string& chemin) const;

private:
    boost::asio::awaitable<void> repondre(tabloire::plateforme::Echange& e);

    mutable std::mutex mu_;
    nlohmann::json prevision_;
    nlohmann::json lieux_ = nlohmann::json::array();
    std::map<std::string, ReponseScriptee> scripts_;
    std::vector<Requete> requetes_;

    std::unique_ptr<ServeurDeFaux> serveur_;  // last: it goes first
};

// A forecast answer: these current figures and the day's extremes.
nlohmann::json prevision(double temperature, int code, int jour);

}  // namespace essai
