// Sources at fault: the music server and the weather service, each a
// demo_simulateurs process of its own, in turn frozen (SIGSTOP), killed
// (SIGKILL) and answering after 10 s, under the real server. During each
// fault, for 20 s by default, it measures GET / one request after another,
// GET /sante every 50 ms and, every 500 ms, a push to its event on a stream;
// after the source comes back, how long until the view shows it again, then
// the server's descriptors and resident memory against before the fault.
//
// No view waits on a source: the music server gets 250 ms of a view at most
// (src/musique/client.cpp, `Lectures`), the weather is fetched in the
// background (src/meteo/client.cpp, `Releves`). Fails (status 1) when a GET /
// takes 300 ms or more, a GET /sante or an event 200 ms or more, the source
// is not shown again in time after it comes back (15 s for the music, which
// a failing server has read again within a second; 90 s for the weather,
// asked again a minute after its first failure), or after it the server
// holds 2 descriptors or 2 MiB more than before.
//
// The weather is read once and kept 15 minutes: a server that has it would
// not ask during the fault. Each weather case therefore has a server of its
// own that has no reading yet and starts under the fault, so that its first
// fetch meets it; then the service comes back on the same port. A fourth case
// has the service absent (refusing at once). Their "before" is the fault's
// end, after as many views as the music's warm-up.
//
//   bench_pannes_sources build/tabloire build/demo_simulateurs [seconds per fault=20]
//   (PANNES_S in bench/lancer)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bilan.hpp"
#include "client_http.hpp"
#include "processus.hpp"
#include "ressources.hpp"

using Horloge = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr double borneVue = 300;  // ms, every GET /
constexpr double borneSante = 200;  // ms
constexpr double borneEvenement = 200;
constexpr long margeDescripteurs = 2;
constexpr long margeRSS = 2048;  // KiB
constexpr auto delaiRetourMusique = 15s;
constexpr auto delaiRetourMeteo = 90s;
constexpr int retardLent = 10000;  // ms

double ms(Horloge::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One source as a process of its own: demo_simulateurs --seul <quoi> on a
// fixed port, held by a pipe on its input (its end is the signal to stop).
class Simulateur {
public:
    Simulateur(std::string executable, std::string quoi, unsigned short port)
        : executable_(std::move(executable)), quoi_(std::move(quoi)), port_(port) {}
    ~Simulateur() { tuer(); }

    bool lancer(int retard = 0) {
        tuer();
        int entree[2], sortie[2];
        if (::pipe2(entree, O_CLOEXEC) != 0 || ::pipe2(sortie, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(entree[0], STDIN_FILENO);
            ::dup2(sortie[1], STDOUT_FILENO);
            std::string p = std::to_string(port_), r = std::to_string(retard);
            const char* args[] = {executable_.c_str(), "--seul", quoi_.c_str(), "--port", p.c_str(), "--retard", r.c_str(), nullptr};
            ::execv(executable_.c_str(), const_cast<char* const*>(args));
            ::_exit(127);
        }
        ::close(entree[0]);
        ::close(sortie[1]);
        entree_ = entree[1];
        // Until it says it listens.
        std::string lu;
        auto limite = Horloge::now() + 10s;
        while (lu.find('\n') == std::string::npos && Horloge::now() < limite) {
            pollfd p{sortie[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char t[512];
            ssize_t n = ::read(sortie[0], t, sizeof t);
            if (n <= 0) break;
            lu.append(t, static_cast<std::size_t>(n));
        }
        ::close(sortie[0]);
        if (!lu.starts_with("pret ")) {
            std::fprintf(stderr, "demo_simulateurs --seul %s : %s\n", quoi_.c_str(), lu.c_str());
            return false;
        }
        return true;
    }
    void geler() { ::kill(pid_, SIGSTOP); }
    void reprendre() { ::kill(pid_, SIGCONT); }
    void tuer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(entree_);
        pid_ = -1;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::string executable_, quoi_;
    unsigned short port_;
    pid_t pid_ = -1;
    int entree_ = -1;
};

struct Centiles {
    double p50 = 0, max = 0;
};

Centiles centiles(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

struct Phase {
    std::vector<double> page, sante, evenement;  // ms
    int pageEchecs = 0, santeEchecs = 0, evenementsManques = 0;
};

// The probes, together, for `duree`; `pendant` runs once, 1 s in.
Phase mesurer(unsigned short port, std::chrono::milliseconds duree, const std::function<void()>& pendant = {}) {
    Phase ph;
    std::atomic<bool> fini{false};
    std::thread page([&] {
        while (!fini) {
            auto t0 = Horloge::now();
            auto r = essai::requete(port, "GET", "/", {}, {}, 30000ms);
            if (!r || r->statut != 200) {
                ++ph.pageEchecs;
                std::this_thread::sleep_for(100ms);
                continue;
            }
            ph.page.push_back(ms(Horloge::now() - t0));
        }
    });
    std::thread sante([&] {
        auto c = std::make_unique<essai::Connexion>(port);
        while (!fini) {
            auto t0 = Horloge::now();
            c->envoyer(essai::texteRequete("GET", "/sante", {}, {}, false));
            auto r = c->lireReponse(5000ms);
            if (!r || r->statut != 200) {
                ++ph.santeEchecs;
                c = std::make_unique<essai::Connexion>(port);
            } else {
                ph.sante.push_back(ms(Horloge::now() - t0));
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    std::thread poussee([&] {
        essai::Flux flux(port);
        essai::Connexion c(port);
        long k = 0;
        auto prochaine = Horloge::now();
        while (!fini) {
            json etat{{"machine", "panne-" + std::to_string(k++)}};
            auto t0 = Horloge::now();
            c.envoyer(essai::texteRequete("POST", "/etat", etat.dump(), {}, false));
            bool vu = false;
            while (!vu) {
                auto b = flux.suivant(2000ms);
                if (!b) break;
                vu = b->find("event: etat") != std::string::npos;
            }
            if (vu) {
                ph.evenement.push_back(ms(Horloge::now() - t0));
            } else {
                ++ph.evenementsManques;
            }
            c.lireReponse(2000ms);
            prochaine += 500ms;
            std::this_thread::sleep_until(prochaine);
        }
    });
    if (pendant) {
        std::this_thread::sleep_for(1s);
        pendant();
        std::this_thread::sleep_for(duree - 1s);
    } else {
        std::this_thread::sleep_for(duree);
    }
    fini = true;
    page.join();
    sante.join();
    poussee.join();
    return ph;
}

json vue(unsigned short port) {
    auto r = essai::requete(port, "GET", "/api/vue", {}, {}, 15000ms);
    return r && r->statut == 200 ? json::parse(r->corps, nullptr, false) : json();
}

// Milliseconds until the view satisfies `montre`, views asked one after another; -1 past the delay.
double attendreVue(unsigned short port, const std::function<bool(const json&)>& montre, Horloge::duration delai) {
    auto t0 = Horloge::now();
    while (Horloge::now() - t0 < delai) {
        json v = vue(port);
        if (v.is_object() && montre(v)) return ms(Horloge::now() - t0);
        std::this_thread::sleep_for(100ms);
    }
    return -1;
}

struct Ressources {
    long fds, rss;
};

// Once the probes' connections, closed on this side, are closed on the server's.
Ressources ressources(int pid) {
    std::this_thread::sleep_for(300ms);
    return {banc::descripteurs(pid), banc::rssKio(pid)};
}

using banc::Bilan;

// One line of figures for a phase, and its checks.
void rapporter(const std::string& nom, const Phase& ph, Bilan& bilan) {
    auto p = centiles(ph.page), s = centiles(ph.sante), e = centiles(ph.evenement);
    std::printf(
        "%-15s GET / %3zu : p50 %6.1f ms, max %6.1f ms | GET /sante %4zu : p50 %5.2f ms, max %6.1f ms | poussée → événement %3zu "
        ": p50 %5.2f ms, max %6.1f ms\n",
        nom.c_str(), ph.page.size(), p.p50, p.max, ph.sante.size(), s.p50, s.max, ph.evenement.size(), e.p50, e.max);
    if (ph.pageEchecs || ph.santeEchecs || ph.evenementsManques)
        std::printf("%-15s échecs : GET / %d, GET /sante %d, événements manqués %d\n", "", ph.pageEchecs, ph.santeEchecs,
                    ph.evenementsManques);
    bilan.verifier(!ph.page.empty() && p.max < borneVue, nom + " : GET / au-delà de sa borne");
    bilan.verifier(ph.pageEchecs == 0, nom + " : GET / en échec");
    bilan.verifier(ph.santeEchecs == 0 && s.max < borneSante, nom + " : GET /sante retardé");
    bilan.verifier(ph.evenementsManques == 0 && e.max < borneEvenement, nom + " : événement retardé");
}

void rapporterRetour(const std::string& nom, double retour, Ressources avant, Ressources apres, Bilan& bilan) {
    std::printf("%-15s de nouveau montrée en %.0f ms ; descripteurs %ld → %ld, RSS %ld → %ld Kio\n", nom.c_str(), retour,
                avant.fds, apres.fds, avant.rss, apres.rss);
    bilan.verifier(retour >= 0, nom + " : pas de nouveau montrée");
    bilan.verifier(apres.fds <= avant.fds + margeDescripteurs, nom + " : descripteurs en plus");
    bilan.verifier(apres.rss <= avant.rss + margeRSS, nom + " : mémoire en plus");
}

// A free port unlike those already taken by this run: a source started
// later must not find the server on its port, nor the server its source's.
unsigned short portNeuf() {
    static std::vector<unsigned short> pris;
    for (;;) {
        unsigned short p = essai::portLibre();
        if (std::find(pris.begin(), pris.end(), p) == pris.end()) {
            pris.push_back(p);
            return p;
        }
    }
}

// Shown as read, not the last track known beside "ne répond pas".
bool musiqueMontree(const json& v) {
    return v.contains("morceau") && !v.contains("musique_erreur") && !v.contains("musique_avis");
}
bool meteoMontree(const json& v) { return v.contains("meteo"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s build/tabloire build/demo_simulateurs [secondes par panne=20]\n", argv[0]);
        return 2;
    }
    const std::string executable = argv[1], simulateurs = argv[2];
    const auto duree = std::chrono::milliseconds(static_cast<long>((argc > 3 ? std::atof(argv[3]) : 20) * 1000));
    if (duree < 2s) {
        std::fprintf(stderr, "2 s par panne au moins\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    Bilan bilan;
    std::printf(
        "bornes : GET / < %.0f ms, GET /sante et événement < %.0f ms ; de nouveau montrée en %lld s (musique), %lld s (météo)\n",
        borneVue, borneSante, static_cast<long long>(delaiRetourMusique.count()),
        static_cast<long long>(delaiRetourMeteo.count()));

    // The music, on one server: it asks the music server on every view.
    {
        Simulateur musique(simulateurs, "musique", portNeuf());
        Simulateur meteo(simulateurs, "meteo", portNeuf());
        if (!musique.lancer() || !meteo.lancer()) return 1;
        const unsigned short port = portNeuf();
        essai::ServeurProcessus serveur(executable,
                                        {{"ADRESSE", "127.0.0.1:" + std::to_string(port)},
                                         {"MUSIC_ASSISTANT", musique.base()},
                                         {"MUSIC_ASSISTANT_JETON", "jeton"},
                                         {"METEO_PREVISIONS", meteo.base()},
                                         {"METEO_GEOCODAGE", meteo.base()}});
        if (!serveur.pret()) return 1;
        if (attendreVue(
                port, [](const json& v) { return musiqueMontree(v) && meteoMontree(v); }, delaiRetourMusique) < 0) {
            std::fprintf(stderr, "la musique et la météo ne paraissent pas\n");
            return 1;
        }
        auto saine = mesurer(port, std::min<std::chrono::milliseconds>(duree, 10s));
        rapporter("musique saine", saine, bilan);
        const Ressources avant = ressources(serveur.pid());

        struct Cas {
            const char* nom;
            std::function<void()> panne, retour;
        };
        const Cas cas[] = {
            {"musique figée", [&] { musique.geler(); }, [&] { musique.reprendre(); }},
            {"musique tuée", [&] { musique.tuer(); }, [&] { musique.lancer(); }},
            {"musique lente", [&] { musique.lancer(retardLent); }, [&] { musique.lancer(); }},
        };
        for (const auto& c : cas) {
            c.panne();
            auto ph = mesurer(port, duree);
            rapporter(c.nom, ph, bilan);
            c.retour();
            double retour = attendreVue(port, musiqueMontree, delaiRetourMusique);
            mesurer(port, 3s);
            rapporterRetour(c.nom, retour, avant, ressources(serveur.pid()), bilan);
        }
    }

    // The weather, on a new server for each case, started under the fault.
    struct CasMeteo {
        const char* nom;
        std::function<void(Simulateur&)> avant, pendant, retour;
    };
    const CasMeteo casMeteo[] = {
        {"météo absente", [](Simulateur&) {}, {}, [](Simulateur& m) { m.lancer(); }},
        {"météo figée",
         [](Simulateur& m) {
             m.lancer();
             m.geler();
         },
         {},
         [](Simulateur& m) { m.reprendre(); }},
        // Killed while the first fetch waits on it.
        {"météo tuée", [](Simulateur& m) { m.lancer(retardLent); }, [](Simulateur& m) { m.tuer(); },
         [](Simulateur& m) { m.lancer(); }},
        {"météo lente", [](Simulateur& m) { m.lancer(retardLent); }, {}, [](Simulateur& m) { m.lancer(); }},
    };
    for (const auto& c : casMeteo) {
        Simulateur meteo(simulateurs, "meteo", portNeuf());
        c.avant(meteo);
        const unsigned short port = portNeuf();
        essai::ServeurProcessus serveur(executable,
                                        {{"ADRESSE", "127.0.0.1:" + std::to_string(port)},
                                         {"METEO_PREVISIONS", meteo.base()},
                                         {"METEO_GEOCODAGE", meteo.base()}});
        if (!serveur.pret()) return 1;
        auto ph = c.pendant ? mesurer(port, duree, [&] { c.pendant(meteo); }) : mesurer(port, duree);
        rapporter(c.nom, ph, bilan);
        // Taken at the fault's end, the server's heap warmed by its views.
        const Ressources avant = ressources(serveur.pid());
        c.retour(meteo);
        double retour = attendreVue(port, meteoMontree, delaiRetourMeteo);
        mesurer(port, 3s);
        rapporterRetour(c.nom, retour, avant, ressources(serveur.pid()), bilan);
    }

    return bilan.conclure("ÉCHEC :", "sources en panne : OK");
}
