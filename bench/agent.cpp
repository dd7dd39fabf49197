// The machine agent's benchmark, the real server and the real agent as
// processes on loopback:
//  1. press to outcome: POST /touche → "appui" → the agent runs `true` →
//     "fait" → the event on an open /flux stream, seen through GET /api/vue;
//     500 presses one after the other;
//  2. the agent at rest for 60 s once connected: its resident memory and its
//     CPU time (user and system, from /proc).
//
//   bench_agent build/tabloire build/tabloire-machine

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_http.hpp"
#include "isolation.hpp"
#include "processus.hpp"
#include "ressources.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;
using banc::ms;
using nlohmann::json;

namespace {

std::string retour(unsigned short port) {
    auto r = essai::requete(port, "GET", "/api/vue", {}, {}, 2000ms);
    if (!r || r->statut != 200) return {};
    auto v = json::parse(r->corps);
    for (auto& m : v["machines"]) {
        if (m["Touches"].is_array() && !m["Touches"].empty()) return m["Touches"][0]["Retour"].get<std::string>();
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s build/tabloire build/tabloire-machine\n", argv[0]);
        return 2;
    }
    essai::ServeurProcessus serveur(argv[1], {{"ADRESSE_MACHINES", "127.0.0.1:0"}, {"JETONS_MACHINES", "banc=jeton-du-banc"}});
    if (!serveur.pret()) return 1;
    const unsigned short port = serveur.port;
    const unsigned short portMachines = serveur.portMachines;

    const auto dossier = std::filesystem::temp_directory_path() / ("bench-agent-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dossier);
    const auto chemin = dossier / "machine.json";
    json c{{"ecran", "127.0.0.1:" + std::to_string(portMachines)}, {"machine", "banc"}, {"jeton", "jeton-du-banc"},
           {"root", ::geteuid() == 0},
           {"touches", json::array({{{"id", "vrai"}, {"libelle", "Vrai"}, {"genre", "commande"}, {"delai", 5},
                                     {"commande", {"true"}}}})}};
    std::ofstream(chemin) << c.dump();
    std::filesystem::permissions(chemin, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    essai::Processus agent(argv[2], {{"TABLOIRE_MACHINE_CONFIG", chemin.string()}});
    if (!agent.attendreLigne("machine : accueillie par l'écran")) {
        std::fprintf(stderr, "l'agent n'est pas accueilli\n");
        return 1;
    }
    std::this_thread::sleep_for(300ms);

    // 1. Press to outcome. The press replaces the key's record before POST
    // /touche answers, so a "fait" seen after the answer is this press's.
    {
        essai::Flux flux(port);
        while (flux.suivant(100ms)) {
        }
        essai::Connexion http(port);
        const std::string requete = essai::texteRequete("POST", "/touche", R"({"machine":"banc","touche":"vrai"})",
                                                        {{"Content-Type", "application/json"}}, false);
        std::vector<double> allers;
        for (int i = 0; i < 500; ++i) {
            const auto t0 = steady_clock::now();
            http.envoyer(requete);
            auto r = http.lireReponse(2000ms);
            if (!r || r->statut != 202) {
                std::fprintf(stderr, "POST /touche refusé\n");
                return 1;
            }
            while (retour(port) != "fait") {
                if (!flux.suivant(3000ms)) {
                    std::fprintf(stderr, "pas de « fait » pour l'appui %d\n", i + 1);
                    return 1;
                }
            }
            allers.push_back(ms(steady_clock::now() - t0));
            while (flux.suivant(0ms)) {
            }
        }
        auto cs = banc::centiles(std::move(allers));
        std::printf("appui → appui → true → fait → événement : p50 %.3f ms, p99 %.3f ms (500 appuis)\n", cs.p50, cs.p99);
    }

    // 2. At rest.
    std::this_thread::sleep_for(1s);
    const long rssAvant = banc::rssKio(agent.pid());
    const long cpuAvant = banc::tempsCPU(agent.pid());
    std::this_thread::sleep_for(60s);
    const long rssApres = banc::rssKio(agent.pid());
    const long cpuApres = banc::tempsCPU(agent.pid());
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("agent au repos, 60 s : mémoire résidente %ld Kio puis %ld Kio ; temps CPU %.2f s (%.3f %% d'un cœur)\n",
                rssAvant, rssApres, static_cast<double>(cpuApres - cpuAvant) / ticks,
                100.0 * static_cast<double>(cpuApres - cpuAvant) / ticks / 60.0);
    std::filesystem::remove_all(dossier);
    return 0;
}
