// The registry's view at scale, in process: 200 connected machines with 60
// keys each (4 KiB icons, 8 distinct per machine); the time of one Vue() and
// of the JSON of the whole server view.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "machine_essai.hpp"
#include "plateforme/json/ecriture.hpp"
#include "serveur_essai.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;

int main() {
    const int nMachines = 200;
    essai::ServeurEssai s;
    tabloire::machines::Jetons jetons;
    // The names m0 to m199 and the shared token must match the greetings sent below.
    for (int i = 0; i < nMachines; ++i) jetons["m" + std::to_string(i)] = "t";
    s.brancherMachines(jetons, tabloire::machines::DureesParDefaut);
    s.demarrer();
    // Keeps the connections open during the measurements; declared after the server, it is
    // destroyed before it.
    std::vector<std::unique_ptr<essai::MachineEssai>> parc;
    for (int i = 0; i < nMachines; ++i) {
        auto m = std::make_unique<essai::MachineEssai>(s.portMachines());
        m->bonjour("m" + std::to_string(i), "t");
        json touches = json::array();
        for (int k = 0; k < 60; ++k) {
            json t = essai::touche("touche-" + std::to_string(k), "Touche " + std::to_string(k));
            // Eight pictures per machine, none shared between machines: machine 3, key 10 takes
            // seed 3 × 8 + 2 = 26.
            t["icone"] = {{"png", essai::pngBase64(i * 8 + k % 8, 4096)}};
            touches.push_back(t);
        }
        m->envoyer(json{{"type", "touches"}, {"touches", touches}});
        parc.push_back(std::move(m));
    }
    // The keys arrive asynchronously, so wait until all 12,000 are in the view. After 1000 tries
    // 10 ms apart, the measurement starts with whatever has arrived.
    for (int i = 0; i < 1000; ++i) {
        std::size_t n = 0;
        for (auto& m : s.app().machines()->Vue()) n += m.Touches ? m.Touches->size() : 0;
        if (n == 60u * nMachines) break;
        std::this_thread::sleep_for(10ms);
    }
    // Sorts 200 timings; the median is the one at index 100 and the p99 the one at index 198.
    auto mesurer = [](auto f) {
        std::vector<double> t;
        for (int i = 0; i < 200; ++i) {
            auto t0 = steady_clock::now();
            f();
            t.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        }
        std::sort(t.begin(), t.end());
        return std::pair{t[t.size() / 2], t[t.size() * 99 / 100]};
    };
    // Adding up the sizes uses each result, so the calls cannot be dropped as dead work.
    std::size_t taille = 0;
    auto [v50, v99] = mesurer([&] { taille += s.app().machines()->Vue().size(); });
    auto [j50, j99] = mesurer([&] { taille += tabloire::plateforme::json::versJSON(s.app().vue()).size(); });
    std::printf("Vue() du registre (200 × 60 touches)     : médiane %.3f ms, p99 %.3f ms\n", v50, v99);
    std::printf("vue() du serveur et son JSON (%zu octets) : médiane %.3f ms, p99 %.3f ms\n",
                tabloire::plateforme::json::versJSON(s.app().vue()).size(), j50, j99);
    return taille > 0 ? 0 : 1;
}
