/*
 * Serves canned weather and place-search answers from memory. Both routes lead to repondre, which
 * records the request and then picks its answer: a script set for the path if there is one, else
 * the current forecast or places. The setters, the getters and the handler share one mutex, so a
 * test can change the answers while the server runs.
 */
#include "fausse_meteo.hpp"

#include <stdexcept>


namespace essai {

namespace asio = boost::asio;
using nlohmann::json;

// The other temperatures follow from the first: 8 gives 6 felt, a maximum of 12 and a minimum of
// 5.
json prevision(double temperature, int code, int jour) {
    return {{"latitude", 50.85},
            {"current",
             {{"temperature_2m", temperature},
              {"apparent_temperature", temperature - 2},
              {"wind_speed_10m", 12.5},
              {"weather_code", code},
              {"is_day", jour}}},
            {"daily", {{"temperature_2m_max", {temperature + 4}}, {"temperature_2m_min", {temperature - 3}}}}};
}

// The essai:: prefix is needed because the member prevision hides the free function. The routes
// capture this and may run once the server exists, so it is created last.
FausseMeteo::FausseMeteo(unsigned short port) : prevision_(essai::prevision(8, 3, 1)) {
    auto table = std::make_shared<tabloire::plateforme::TableDesRoutes>();
    table->ajouter("GET /v1/forecast", [this](tabloire::plateforme::Echange& e) { return repondre(e); });
    table->ajouter("GET /v1/search", [this](tabloire::plateforme::Echange& e) { return repondre(e); });
    serveur_ = std::make_unique<ServeurDeFaux>(table, "127.0.0.1:" + std::to_string(port));
}


void FausseMeteo::prevision(json p) {
    std::lock_guard v(mu_);
    prevision_ = std::move(p);
}
void FausseMeteo::lieux(json resultats) {
    std::lock_guard v(mu_);
    lieux_ = std::move(resultats);
}
void FausseMeteo::script(const std::string& chemin, int statut, std::string corps, std::chrono::milliseconds delai) {
    std::lock_guard v(mu_);
    scripts_[chemin] = {statut, std::move(corps), delai};
}
void FausseMeteo::retirerScript(const std::string& chemin) {
    std::lock_guard v(mu_);
    scripts_.erase(chemin);
}
std::vector<FausseMeteo::Requete> FausseMeteo::requetes() const {
    std::lock_guard v(mu_);
    return requetes_;
}
int FausseMeteo::nombre(const std::string& chemin) const {
    std::lock_guard v(mu_);
    int n = 0;
    for (const auto& r : requetes_) n += r.chemin == chemin;
    return n;
}

asio::awaitable<void> FausseMeteo::repondre(tabloire::plateforme::Echange& e) {
    std::string chemin(e.chemin());
    std::optional<ReponseScriptee> script;
    std::string corps;
    {
        // The answer is copied out within this block, so the mutex is released before co_await;
        // held across a suspension, it could block the setters for a whole scripted delay.
        std::lock_guard v(mu_);
        requetes_.push_back({chemin, std::string(e.requete()), nomsDesEntetes(e)});
        // The request is recorded before the script is looked up, so nombre() counts scripted
        // answers too.
        if (auto s = scripts_.find(chemin); s != scripts_.end()) script = s->second;
        if (chemin != "/v1/search") {
            corps = prevision_.dump();
        } else if (lieux_.empty()) {
            corps = json{{"generationtime_ms", 0.5}}.dump();  // the geocoder found nothing: no "results" at all
        } else {
            corps = json{{"results", lieux_}, {"generationtime_ms", 0.5}}.dump();
        }
    }
    // (Built apart: g++ 12 mishandles such temporaries across co_await.)
    ReponseScriptee r = script ? *script : ReponseScriptee{200, std::move(corps), {}};
    co_await repondreScript(e, std::move(r));
}

}  // namespace essai
