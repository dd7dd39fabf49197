#pragma once
// The current weather of one place, from an Open-Meteo-like service: cached
// 15 minutes, served stale up to 3 hours while the service fails; and its
// French presentation (label, sky, animated layers).
//
// `Actuelle` blocks, holding its lock across the requests so that one fetch
// runs at a time: call it on the worker pool.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "plateforme/erreur.hpp"
#include "plateforme/horloge.hpp"
#include "plateforme/client/client.hpp"
#include "plateforme/json/json.hpp"

namespace tabloire {

struct Meteo {
    std::string Lieu;
    double Temperature = 0;  // °C
    double Ressenti = 0;     // °C
    double Vent = 0;         // km/h
    std::int64_t Code = 0;   // WMO weather code
    bool Jour = false;
    double Min = 0;
    double Max = 0;
    std::chrono::nanoseconds Age{0};  // not written: how old the reading is

    std::string Libelle() const;
    std::string Ciel() const;
    std::vector<std::string> Couches() const;
};

constexpr auto champsJSON(const Meteo*) {
    using namespace plateforme::json;
    return std::tuple{champ("lieu", &Meteo::Lieu),       champ("temperature", &Meteo::Temperature),
                      champ("ressenti", &Meteo::Ressenti), champ("vent", &Meteo::Vent),
                      champ("code", &Meteo::Code),       champ("jour", &Meteo::Jour),
                      champ("min", &Meteo::Min),         champ("max", &Meteo::Max)};
}

struct coordonnees {
    double lat = 0;
    double lon = 0;
    std::string nom;
};

// "lat,lon" or "lat,lon,name": the place, when the text is such a pair.
std::optional<coordonnees> couple(std::string_view s);

class ClientMeteo {
public:
    ClientMeteo(std::string lieu, std::string basePrevisions, std::string baseGeocodage,
                plateforme::HorlogeMurale horloge = plateforme::horlogeMuraleSysteme());

    const std::string Lieu;

    plateforme::Resultat<Meteo> Actuelle();

private:
    Meteo avecAge(std::chrono::system_clock::time_point maintenant) const;
    plateforme::Resultat<Meteo> relever();
    plateforme::Resultat<coordonnees> position();
    template <class T>
    plateforme::Echec lireJSON(const std::string& url, T& cible);

    std::string previsions_;
    std::string geocodage_;
    plateforme::HorlogeMurale horloge_;
    plateforme::ClientHTTP client_;
    std::mutex mu_;
    std::optional<Meteo> dernier_;
    std::chrono::system_clock::time_point releve_;
    std::optional<coordonnees> position_;
};

}  // namespace tabloire
