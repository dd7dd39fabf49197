// The outside world of the demo, on loopback: a music server (see
// musique_demo.hpp), a weather service answering for Brussels, and the
// server of the covers they show.
//
//   demo_simulateurs   prints "pret {"musique":"<base>","meteo":"<base>"}"
//                      once all of them listen, then serves until its
//                      standard input closes.
//   demo_simulateurs --seul musique|meteo [--port N] [--retard MS]
//                      one of them alone, on port N, each answer after MS
//                      milliseconds: a source the benchmarks can freeze,
//                      kill and start again where the server looks for it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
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

int main(int argc, char** argv) {
    std::string seul;
    unsigned short port = 0;
    std::chrono::milliseconds retard{0};
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--seul") {
            seul = argv[i + 1];
        } else if (option == "--port") {
            port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
        } else if (option == "--retard") {
            retard = std::chrono::milliseconds(std::atoi(argv[i + 1]));
        }
    }
    if ((argc % 2) != 1 || (!seul.empty() && seul != "musique" && seul != "meteo") || (port != 0 && seul.empty())) {
        std::fprintf(stderr, "usage : demo_simulateurs [--seul musique|meteo [--port N]] [--retard MS]\n");
        return 2;
    }
    try {
        json adresses = json::object();
        std::unique_ptr<essai::ServeurDeFaux> pochettes;
        std::optional<demo::MusiqueDemo> musique;
        std::optional<essai::FausseMeteo> meteo;
        if (seul != "meteo") {
            pochettes = essai::serveurDePochettes();
            musique.emplace(pochettes->base(), port, retard);
            adresses["musique"] = musique->base();
        }
        if (seul != "musique") {
            meteo.emplace(port);
            const json lieux = json::array({{{"name", "Bruxelles"}, {"latitude", 50.85}, {"longitude", 4.35}}});
            const json prevision = essai::prevision(7.5, 2, ilFaitJour());
            meteo->lieux(lieux);
            meteo->prevision(prevision);
            if (retard.count() > 0) {
                meteo->script("/v1/forecast", 200, prevision.dump(), retard);
                meteo->script("/v1/search", 200, json{{"results", lieux}}.dump(), retard);
            }
            adresses["meteo"] = meteo->base();
        }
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
