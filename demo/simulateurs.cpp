// The outside world of the demo, on loopback: a music server (see
// musique_demo.hpp), a weather service answering for Brussels, and the
// server of the covers they show.
//
//   demo_simulateurs   prints "pret {"musique":"<base>","meteo":"<base>"}"
//                      once all of them listen, then serves until its
//                      standard input closes.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fausse_meteo.hpp"
#include "musique_demo.hpp"
#include "pochettes.hpp"

using nlohmann::json;

namespace {

// Day or night as the clock of this computer says: the sky of the page
// matches the window's.
int ilFaitJour() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    return local.tm_hour >= 8 && local.tm_hour < 18 ? 1 : 0;
}

}  // namespace

int main() {
    try {
        auto pochettes = essai::serveurDePochettes();
        demo::MusiqueDemo musique(pochettes->base());
        essai::FausseMeteo meteo;
        meteo.lieux(json::array({{{"name", "Bruxelles"}, {"latitude", 50.85}, {"longitude", 4.35}}}));
        meteo.prevision(essai::prevision(7.5, 2, ilFaitJour()));
        const json adresses{{"musique", musique.base()}, {"meteo", meteo.base()}};
        std::printf("pret %s\n", adresses.dump().c_str());
        std::fflush(stdout);
        for (std::string ligne; std::getline(std::cin, ligne);) {
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo_simulateurs : %s\n", e.what());
        return 1;
    }
}
