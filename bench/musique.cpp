// Music benchmark:
//  1. the cost of one music read as a view makes it (players, queue, cached
//     favourites) against a fake server that answers at once, p50 and p99;
//  2. isolation: GET /sante and push-to-event latency of the real server while
//     views read a healthy music server, then a music server stalled for 10 s,
//     in the same run.
//
//   bench_musique build/tabloire

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_http.hpp"
#include "faux_ma.hpp"
#include "isolation.hpp"
#include "musique/musique.hpp"
#include "processus.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;

using banc::centiles;
using banc::mesurer;
using banc::ms;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s build/tabloire\n", argv[0]);
        return 2;
    }
    essai::FauxMA ma;
    json salon = essai::lecteur("salon", "Salon", "playing");
    salon["active_source"] = "file-salon";
    ma.lecteurs(json::array({salon, essai::lecteur("cuisine", "Cuisine", "paused"),
                             essai::lecteur("bureau", "Bureau", "idle", false)}));
    ma.file("file-salon", {{"flow_mode", false}, {"elapsed_time", 12}, {"elapsed_time_last_updated", 0}});
    json albums = json::array();
    for (int i = 0; i < 50; ++i) albums.push_back({{"uri", "a:" + std::to_string(i)}, {"name", "Album " + std::to_string(i)}});
    ma.bibliotheque("albums", albums);

    // 1. One music read of a view.
    {
        tabloire::ClientMA client(ma.base(), "jeton");
        (void)client.Favoris();  // the cache, as between two views: its result is not what is timed
        std::vector<double> t;
        for (int i = 0; i < 1000; ++i) {
            auto t0 = steady_clock::now();
            auto l = client.Lire();
            auto f = client.Favoris();
            if (!l.ok() || !f.ok()) return 1;
            t.push_back(ms(steady_clock::now() - t0));
        }
        auto c = centiles(t);
        std::printf("lecture de la musique d'une vue (lecteurs + file + favoris en cache) : p50 %.3f ms, p99 %.3f ms\n",
                    c.p50, c.p99);
    }

    // 2. Isolation.
    essai::ServeurProcessus serveur(argv[1], {{"MUSIC_ASSISTANT", ma.base()}, {"MUSIC_ASSISTANT_JETON", "jeton"}});
    if (!serveur.pret()) return 1;
    const unsigned short port = serveur.port;
    std::this_thread::sleep_for(300ms);
    auto [santeA, pousseeA] = mesurer(port, 4);
    ma.script("players/all", 200, "[]", 10000ms);
    auto [santeB, pousseeB] = mesurer(port, 4);
    std::printf("musique saine  : GET /sante p50 %.3f ms p99 %.3f ms ; poussée → événement p50 %.3f ms p99 %.3f ms\n",
                santeA.p50, santeA.p99, pousseeA.p50, pousseeA.p99);
    std::printf("musique figée  : GET /sante p50 %.3f ms p99 %.3f ms ; poussée → événement p50 %.3f ms p99 %.3f ms\n",
                santeB.p50, santeB.p99, pousseeB.p50, pousseeB.p99);
    return 0;
}
