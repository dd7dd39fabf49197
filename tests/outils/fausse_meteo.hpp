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
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "plateforme/http.hpp"
#include "plateforme/journal.hpp"

namespace essai {

class FausseMeteo {
public:
    FausseMeteo();
    ~FausseMeteo();

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void prevision(nlohmann::json p);
    void lieux(nlohmann::json resultats);  // the "results" of /v1/search
    void script(const std::string& chemin, int statut, std::string corps,
                std::chrono::milliseconds delai = std::chrono::milliseconds(0));
    void retirerScript(const std::string& chemin);

    struct Requete {
        std::string chemin;
        std::string requete;
    };
    std::vector<Requete> requetes() const;
    int nombre(const std::string& chemin) const;

private:
    boost::asio::awaitable<void> repondre(plateforme::Echange& e);

    struct Script {
        int statut;
        std::string corps;
        std::chrono::milliseconds delai;
    };
    mutable std::mutex mu_;
    nlohmann::json prevision_;
    nlohmann::json lieux_ = nlohmann::json::array();
    std::map<std::string, Script> scripts_;
    std::vector<Requete> requetes_;

    plateforme::Journal journal_{[](std::string_view) {}};
    boost::asio::io_context io_;
    std::unique_ptr<plateforme::ServeurHTTP> http_;
    std::thread fil_;
    unsigned short port_ = 0;
};

// A forecast answer: these current figures and the day's extremes.
nlohmann::json prevision(double temperature, int code, int jour);

}  // namespace essai
