// Machines benchmark, against the real server:
//  1. press round trip: POST /touche → "appui" read by the machine →
//     "compte_rendu" "fait" → event on an open /flux stream, over 1,000 presses;
//  2. scale: 200 connected machines with 60 keys each (4 KiB icons, 8 distinct
//     per machine): resident memory and the time of GET /api/vue;
//  3. nine pending greetings and a 6 MiB + 1 line: resident memory before and
//     after.
//
//   bench_machines build/tabloire


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_http.hpp"
#include "machine_essai.hpp"
#include "ressources.hpp"
#include "processus.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using banc::rssKio;

struct Centiles {
    double p50, p99, max;
};

// Takes its own copy, so the caller's samples keep their order. The list must not be empty: size()
// - 1 would wrap around and back() would have nothing to return. The two calls pass 1,000 and 50
// samples.
Centiles centiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Nearest rank, rounded by the + 0.5. With 1,000 samples p50 is index 500 and p99 index 989
    // (989.51 cut down); with 50 samples p99 falls on index 49, so it equals the maximum.
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.99), v.back()};
}

double ms(steady_clock::duration d) { return duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s build/tabloire\n", argv[0]);
        return 2;
    }
    banc::leverLimiteDescripteurs();

    const int nMachines = 200;
    std::string jetons;
    // Gives "m0=t0;m1=t1;" and so on up to m199; the greetings below must use the same pairs.
    for (int i = 0; i < nMachines; ++i) jetons += "m" + std::to_string(i) + "=t" + std::to_string(i) + ";";
    // Port 0 lets the system choose, hence the real port read back from portMachines.
    essai::ServeurProcessus serveur(argv[1], {{"ADRESSE_MACHINES", "127.0.0.1:0"}, {"JETONS_MACHINES", jetons}});
    if (!serveur.pret()) return 1;
    const unsigned short port = serveur.port;
    const unsigned short portMachines = serveur.portMachines;
    std::this_thread::sleep_for(300ms);
    long rssDepart = rssKio(serveur.pid());

    // 1. Press round trip.
    {
        essai::MachineEssai m(portMachines);
        m.bonjour("m0", "t0");
        m.envoyer(json{{"type", "touches"}, {"touches", json::array({essai::touche("k", "Touche")})}});
        essai::Flux flux(port);
        std::this_thread::sleep_for(200ms);
        // Empties the stream until 100 ms pass without an event; one left over would be taken for
        // a press's event and shift every wait after it.
        while (flux.suivant(100ms)) {
        }
        essai::Connexion http(port);
        const std::string requete =
            essai::texteRequete("POST", "/touche", R"({"machine":"m0","touche":"k"})",
                                {{"Content-Type", "application/json"}}, false);
        std::vector<double> allers;
        for (int i = 0; i < 1000; ++i) {
            auto t0 = steady_clock::now();
            http.envoyer(requete);
            auto appui = m.messageUtile(2000ms);
            if (!appui || (*appui)["type"] != "appui") {
                std::fprintf(stderr, "appui manquant\n");
                return 1;
            }
            flux.suivant(2000ms);  // the wake-up of the press itself
            // The number is copied from the press just read, so the report answers that press and
            // no other.
            m.envoyer(json{{"type", "compte_rendu"}, {"numero", (*appui)["numero"]}, {"issue", "fait"}});
            if (!flux.suivant(2000ms)) {
                std::fprintf(stderr, "événement manquant\n");
                return 1;
            }
            allers.push_back(ms(steady_clock::now() - t0));
            // Read after the sample is stored, so the reply is not timed, yet before the next
            // press, since the connection is reused.
            http.lireReponse(2000ms);
        }
        auto c = centiles(allers);
        std::printf("appui → appui lu → fait → événement : p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu appuis)\n", c.p50,
                    c.p99, c.max, allers.size());
    }

    // 2. Scale.
    std::vector<std::unique_ptr<essai::MachineEssai>> parc;
    std::vector<std::string> icones;
    // All 1,600 icons are made before the clock starts, so that only the declaration is timed.
    for (int k = 0; k < 8 * nMachines; ++k) icones.push_back(essai::pngBase64(k, 4096));
    auto debut = steady_clock::now();
    for (int i = 0; i < nMachines; ++i) {
        auto m = std::make_unique<essai::MachineEssai>(portMachines);
        m->bonjour("m" + std::to_string(i), "t" + std::to_string(i));
        json touches = json::array();
        for (int k = 0; k < 60; ++k) {
            json t = essai::touche("touche-" + std::to_string(k), "Touche " + std::to_string(k),
                                   k % 3 ? "application" : "commande");
            // Machine i owns icons i * 8 to i * 8 + 7: key 10 of machine 3 takes icon 26, as do
            // its keys 2 and 18.
            t["icone"] = {{"png", icones[static_cast<std::size_t>(i * 8 + k % 8)]}, {"emoji", "🔧"}};
            touches.push_back(t);
        }
        m->envoyer(json{{"type", "touches"}, {"touches", touches}});
        // Keeps the connection open while memory and views are measured; the third part reuses the
        // first one.
        parc.push_back(std::move(m));
    }
    // Until the view holds every key.
    std::size_t tailleVue = 0;
    // The counter shares its name with the namespace, but before :: only namespaces and types are
    // looked up, so the call below still resolves.
    for (int essai = 0; essai < 500; ++essai) {
        auto r = essai::requete(port, "GET", "/api/vue", {}, {}, 10000ms);
        auto v = json::parse(r->corps);
        std::size_t n = 0;
        // A machine whose keys are not an array yet counts for 0; the goal is 60 × 200 = 12,000.
        for (auto& m : v["machines"]) n += m["Touches"].is_array() ? m["Touches"].size() : 0;
        tailleVue = r->corps.size();
        if (n == 60u * nMachines) break;
        std::this_thread::sleep_for(20ms);
    }
    std::printf("200 machines × 60 touches déclarées en %.0f ms\n", ms(steady_clock::now() - debut));
    std::this_thread::sleep_for(300ms);
    long rssParc = rssKio(serveur.pid());
    std::vector<double> vues;
    // One connection serves the 50 requests, so opening it is in no sample.
    essai::Connexion http(port);
    for (int i = 0; i < 50; ++i) {
        auto t0 = steady_clock::now();
        http.envoyer(essai::texteRequete("GET", "/api/vue", {}, {}, false));
        auto r = http.lireReponse(10000ms);
        if (!r) return 1;
        vues.push_back(ms(steady_clock::now() - t0));
    }
    auto cv = centiles(vues);
    std::printf("GET /api/vue (%zu octets) : p50 %.3f ms, p99 %.3f ms\n", tailleVue, cv.p50, cv.p99);
    std::printf("mémoire résidente : au départ %ld Kio, avec 200 machines × 60 touches %ld Kio\n", rssDepart, rssParc);

    // 3. Pending greetings (eight hosts, one more from a ninth: the gate
    // takes the oldest place back) and an overlong line.
    long avant = rssKio(serveur.pid());
    std::vector<std::unique_ptr<essai::MachineEssai>> attente;
    for (int i = 0; i < 9; ++i) {
        attente.push_back(std::make_unique<essai::MachineEssai>(portMachines, "127.0.0.1", "127.0.1." + std::to_string(1 + i)));
        attente.back()->envoyerBrut(std::string(60000, ' '));  // a greeting begun, never ended
        // Spaces out the arrivals so that the front of the list is the oldest.
        std::this_thread::sleep_for(5ms);
    }
    // True when the first connection was closed and the ninth is still open; the second wait runs
    // only if the first succeeded.
    bool neuviemeFermee = attente.front()->fermeeParLEcran(1000ms) && !attente.back()->fermeeParLEcran(100ms);
    std::this_thread::sleep_for(300ms);
    // Read before the list is cleared, while the pending connections are still held.
    long neufAttentes = rssKio(serveur.pid());
    attente.clear();
    {
        auto& m = *parc[0];
        m.envoyerBrut(std::string(6 * 1024 * 1024 + 1, 'x'));
        m.messageUtile(5000ms);
    }
    std::this_thread::sleep_for(500ms);
    long apresLigne = rssKio(serveur.pid());
    // The starting figure for the long line, printed next, is the one taken with the greetings
    // pending.
    std::printf("9 accueils en attente de 9 hôtes : la plus ancienne %s ; mémoire %ld Kio → %ld Kio\n",
                neuviemeFermee ? "fermée aussitôt pour la neuvième" : "NON fermée", avant, neufAttentes);
    std::printf("ligne de 6 Mio + 1 : mémoire %ld Kio → %ld Kio (coupée)\n", neufAttentes, apresLigne);
    return 0;
}
