#pragma once
// The current weather of one place, from an Open-Meteo-like service: fresh
// 15 minutes, served stale up to 3 hours while the service fails; and its
// French presentation (label, sky, animated layers).
//
// A view never waits for the service. `Actuelle` answers at once with what
// is at hand; a stale reading starts one fetch, shared by every view, that
// runs where the client's `lancer` puts it (the worker pool in the server)
// and wakes the pages when a new reading lands.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "plateforme/erreur.hpp"
#include "plateforme/panne.hpp"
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

// When the weather is fetched and what a view is given, without any I/O: the
// client asks it under its lock and does what it decides. While the service
// fails, the attempts are spaced (1 min, doubling up to 15 min), so that a
// refusal for ever costs a few requests an hour, and the journal hears of it
// once.
class Releves {
public:
    using Instant = std::chrono::system_clock::time_point;

    static constexpr std::chrono::seconds fraicheur{900};  // a reading is fresh this long
    static constexpr std::chrono::seconds peremption{10800};  // and served at most this long
    static constexpr std::chrono::minutes premiereRelance{1};
    static constexpr std::chrono::minutes derniereRelance{15};

    // Whether a view at `t` starts a fetch. When it does, the fetch is in
    // flight until `recu`, and no other starts meanwhile.
    bool demander(Instant t);

    // What a view at `t` shows: the last reading, its `Age` set, while it is
    // at most 3 h old; otherwise why there is none.
    plateforme::Resultat<Meteo> servir(Instant t) const;

    struct Issue {
        bool nouveau = false;  // a new reading: the pages are woken
        std::optional<std::string> ligne;  // for the journal
    };
    // The fetch begun at `debut` ended at `fin` with `r`.
    Issue recu(plateforme::Resultat<Meteo> r, Instant debut, Instant fin);

    bool enCours() const { return enCours_; }

private:
    std::optional<Meteo> dernier_;
    Instant releve_{};  // when the fetch of `dernier_` began
    bool enCours_ = false;
    std::optional<plateforme::Erreur> erreur_;  // the last failure
    plateforme::Relance relance_{premiereRelance, derniereRelance};
    plateforme::Panne panne_{"météo"};
};

class ClientMeteo {
public:
    ClientMeteo(std::string lieu, std::string basePrevisions, std::string baseGeocodage,
                plateforme::HorlogeMurale horloge = plateforme::horlogeMuraleSysteme(), plateforme::Attaches attaches = {});

    const std::string Lieu;

    // The last reading with its age, or why there is none; never waits for
    // the service (unless `lancer` runs the fetch in place).
    plateforme::Resultat<Meteo> Actuelle();

    // A fetch that runs ends soon, failed; no other starts.
    void arreter();

private:
    void rafraichir(std::chrono::system_clock::time_point debut);
    plateforme::Resultat<Meteo> relever();
    plateforme::Resultat<coordonnees> position();
    template <class T>
    plateforme::Echec lireJSON(const std::string& url, T& cible);

    std::string previsions_;
    std::string geocodage_;
    plateforme::HorlogeMurale horloge_;
    plateforme::Attaches attaches_;  // a new reading wakes the pages
    plateforme::ClientHTTP client_;
    std::mutex mu_;  // guards `releves_` and `arrete_`, never held during a request
    Releves releves_;
    bool arrete_ = false;
    // Read and written by the one fetch in flight only.
    std::optional<coordonnees> position_;
};

}  // namespace tabloire
