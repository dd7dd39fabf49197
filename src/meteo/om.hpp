#pragma once
// What the Open-Meteo-like services write (the forecast, the geocoder's
// search) and the pure rules that turn it into the weather and its place.
// For the client and its tests; the rest of the system reads meteo.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "meteo/meteo.hpp"
#include "plateforme/erreur.hpp"
#include "plateforme/json/json.hpp"

namespace tabloire {

// The service writes null for a value its model lacks: the figures a reading
// cannot do without are kept apart from 0.
struct actuelOM {
    std::optional<double> Temperature2m, ApparentTemperature;
    double WindSpeed10m = 0;
    std::optional<std::int64_t> WeatherCode;
    std::int64_t IsDay = 0;
};
struct journalierOM {
    std::vector<std::optional<double>> Max, Min;
};
struct previsionOM {
    bool Error = false;
    std::string Reason;
    actuelOM Current;
    journalierOM Daily;
};
struct lieuOM {
    std::string Name;
    double Latitude = 0, Longitude = 0;
};
struct rechercheOM {
    std::vector<lieuOM> Results;
};

constexpr auto champsJSON(const actuelOM*) {
    using namespace plateforme::json;
    return std::tuple{champ("temperature_2m", &actuelOM::Temperature2m),
                      champ("apparent_temperature", &actuelOM::ApparentTemperature),
                      champ("wind_speed_10m", &actuelOM::WindSpeed10m), champ("weather_code", &actuelOM::WeatherCode),
                      champ("is_day", &actuelOM::IsDay)};
}
constexpr auto champsJSON(const journalierOM*) {
    using namespace plateforme::json;
    return std::tuple{champ("temperature_2m_max", &journalierOM::Max), champ("temperature_2m_min", &journalierOM::Min)};
}
constexpr auto champsJSON(const previsionOM*) {
    using namespace plateforme::json;
    return std::tuple{champ("error", &previsionOM::Error), champ("reason", &previsionOM::Reason),
                      champ("current", &previsionOM::Current), champ("daily", &previsionOM::Daily)};
}
constexpr auto champsJSON(const lieuOM*) {
    using namespace plateforme::json;
    return std::tuple{champ("name", &lieuOM::Name), champ("latitude", &lieuOM::Latitude),
                      champ("longitude", &lieuOM::Longitude)};
}
constexpr auto champsJSON(const rechercheOM*) {
    using namespace plateforme::json;
    return std::tuple{champ("results", &rechercheOM::Results)};
}

// The weather at a place from a forecast; the service's own refusal, or a
// reading without one of the figures the card shows ("relevé incomplet").
plateforme::Resultat<Meteo> meteoDe(const previsionOM& p, std::string lieu);
// The first place the search found for `nom`, or "lieu introuvable".
plateforme::Resultat<coordonnees> lieuDe(const rechercheOM& r, std::string_view nom);
// A place name as a query value: spaces as '+', and every byte that could end
// the value or change the query ('&', '#', '+', '=') or is not ASCII, as %XX.
std::string nomDansRequete(std::string_view nom);

}  // namespace tabloire
