// Weather and probe benchmark:
//  1. one measurement of the probe on this machine's real /proc and /sys (the
//     reading itself, not the once-a-second cached answer): median time;
//  2. isolation: GET /sante and push-to-event latency of the real server while
//     views read a healthy weather service, then one stalled for 10 s.
//
//   bench_meteo_sondeur build/tabloire

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "client_http.hpp"
#include "fausse_meteo.hpp"
#include "isolation.hpp"
#include "processus.hpp"
#include "systeme/systeme.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;

using banc::centiles;
using banc::mesurer;
using banc::ms;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s build/tabloire\n", argv[0]);
        return 2;
    }
    {
        auto ns = std::make_shared<std::int64_t>(0);
        tabloire::Sondeur s("/", [ns] { return steady_clock::time_point(nanoseconds(*ns)); });
        std::vector<double> t;
        tabloire::Systeme dernier;
        for (int i = 0; i < 2000; ++i) {
            *ns += 1'000'000'000;  // a second later each time: every call reads the files
            auto t0 = steady_clock::now();
            dernier = s.Mesurer();
            t.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
        }
        std::sort(t.begin(), t.end());
        std::printf("Mesurer() sur /proc et /sys : médiane %.1f µs, p99 %.1f µs (CPU %ld %%, RAM %ld %%, lien %.0f o/s)\n",
                    t[t.size() / 2], t[t.size() * 99 / 100], static_cast<long>(dernier.CPU),
                    static_cast<long>(dernier.RAM), dernier.Lien);
    }
    essai::FausseMeteo service;
    const essai::Environnement meteo{{"METEO_PREVISIONS", service.base()}, {"METEO_GEOCODAGE", service.base()}};
    essai::ServeurProcessus serveur(argv[1], meteo);
    if (!serveur.pret()) return 1;
    std::this_thread::sleep_for(300ms);
    auto [santeA, pousseeA] = mesurer(serveur.port);
    // The cached reading is fresh for 15 minutes: a new server, whose first
    // fetch stalls, measures the stalled case.
    service.script("/v1/forecast", 200, "{}", 10000ms);
    essai::ServeurProcessus fige(argv[1], meteo);
    if (!fige.pret()) return 1;
    std::this_thread::sleep_for(300ms);
    auto [santeB, pousseeB] = mesurer(fige.port);
    std::printf("météo saine  : GET /sante p50 %.3f ms p99 %.3f ms ; poussée → événement p50 %.3f ms p99 %.3f ms\n",
                santeA.p50, santeA.p99, pousseeA.p50, pousseeA.p99);
    std::printf("météo figée  : GET /sante p50 %.3f ms p99 %.3f ms ; poussée → événement p50 %.3f ms p99 %.3f ms\n",
                santeB.p50, santeB.p99, pousseeB.p50, pousseeB.p99);
    return 0;
}
