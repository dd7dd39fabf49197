#pragma once
// What the isolation benchmarks measure: GET /sante and push-to-event
// latencies of a running server while four clients keep asking for the view.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "client_http.hpp"

namespace banc {

using namespace std::chrono;
using namespace std::chrono_literals;

struct Centiles {
    double p50, p99;
};

inline Centiles centiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

inline double ms(steady_clock::duration d) { return duration<double, std::milli>(d).count(); }

// GET /sante on one kept-alive connection, `n` times 5 ms apart: each round trip in ms.
inline std::vector<double> sondeSante(unsigned short port, int n) {
    std::vector<double> t;
    essai::Connexion c(port);
    for (int i = 0; i < n; ++i) {
        auto t0 = steady_clock::now();
        c.envoyer(essai::texteRequete("GET", "/sante", {}, {}, false));
        if (!c.lireReponse(5000ms)) break;
        t.push_back(ms(steady_clock::now() - t0));
        std::this_thread::sleep_for(5ms);
    }
    return t;
}

inline std::pair<Centiles, Centiles> mesurer(unsigned short port, int vues = 4) {
    std::atomic<bool> fini{false};
    std::vector<std::thread> lecteurs;
    for (int i = 0; i < vues; ++i) {
        lecteurs.emplace_back([&] {
            while (!fini) essai::requete(port, "GET", "/api/vue", {}, {}, 30000ms);
        });
    }
    std::this_thread::sleep_for(300ms);
    std::vector<double> sante = sondeSante(port, 300), poussee;
    essai::Flux flux(port);
    essai::Connexion p(port);
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 100; ++i) {
        auto t0 = steady_clock::now();
        p.envoyer(essai::texteRequete("POST", "/etat", R"({"machine":"banc"})", {}, false));
        if (!flux.suivant(5000ms)) break;
        poussee.push_back(ms(steady_clock::now() - t0));
        p.lireReponse(5000ms);
        std::this_thread::sleep_for(10ms);
    }
    fini = true;
    for (auto& t : lecteurs) t.join();
    return {centiles(sante), centiles(poussee)};
}

}  // namespace banc
