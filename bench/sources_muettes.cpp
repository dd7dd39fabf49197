// Sources gone silent or failing, under the real server.
//
// 1. Latency while a source is a black hole (it takes the connection and
//    never answers: a cut line beyond the router). A fresh server for each
//    case, with a weather place (METEO=50.85,4.35) and a music token: both
//    sources healthy (the fakes, a player playing), the weather service
//    black-holed, the music server black-holed, both. In each, GET / and
//    GET /api/vue apart, first one client asking back to back, then four at
//    once, a quarter of the seconds per case each (each client asks at least
//    once): p50, p99, max. Targets in every black-holed case: p50 under
//    50 ms, max under 300 ms, no failed request.
// 2. Outside requests while a service fails, views driven as the screen
//    drives them (a push to POST /etat, then GET /api/vue, every 2 s) plus a
//    burst of 10 views back to back every 30 s, each on a server of its own,
//    all four side by side: the forecast answered 400 with Open-Meteo's
//    refusal, a place name the geocoder does not find (answered without
//    "results", as Open-Meteo's), the music server hanging up at once (a
//    reset on accept: a closed port fails as fast, but a refused connection
//    leaves no trace to count), the music server answering 500. Counted at
//    the fakes, per minute over the run and after the first three. A few
//    minutes show the beginning of a back-off only; so, meanwhile, the two
//    weather cases are also run in process over a simulated hour: the wall
//    clock (which the weather's freshness and back-off follow) moved 2 s
//    before each push and view, 1,800 times. Targets: the weather service
//    asked at most once a minute after the first three requests; the music
//    server read at most once a second on average and twice in any second.
//
// Exits 1 when a target is missed (the figures are printed all the same).
//
//   bench_sources_muettes build/tabloire [seconds per case=15] [seconds of the outside requests=4 × per case]
//   (SOURCES_MUETTES_S in bench/lancer)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bilan.hpp"
#include "client_http.hpp"
#include "fausse_meteo.hpp"
#include "faux_ma.hpp"
#include "horloge_manuelle.hpp"
#include "processus.hpp"
#include "serveur_essai.hpp"
#include "trou_noir.hpp"

using Horloge = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr double cibleMediane = 50;  // ms
constexpr double cibleMax = 300;  // ms
constexpr std::size_t premieres = 3;  // requests of a failing service before its pace is judged
constexpr auto pasEcran = 2s;  // the screen's page: a push, then its view
constexpr auto pasRafale = 30s;
constexpr int vuesParRafale = 10;
constexpr int pasSimules = 1800;  // an hour at the screen's pace
const std::string refusOM = R"({"error":true,"reason":"Latitude must be in range of -90 to 90°. Given: 91.0."})";

// `texte` padded to `largeur` characters on screen (UTF-8: the accents are two bytes).
std::string gauche(const std::string& texte, std::size_t largeur) {
    std::size_t n = 0;
    for (char c : texte) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return texte + std::string(largeur > n ? largeur - n : 0, ' ');
}

double msDepuis(Horloge::time_point t0) { return std::chrono::duration<double, std::milli>(Horloge::now() - t0).count(); }
double secondes(Horloge::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- 1. Latency ----

struct Latences {
    std::vector<double> ms;
    int echecs = 0;
    std::string derniere;  // the body of the last answer
};

struct Rangs {
    double p50 = 0, p99 = 0, max = 0;
};

// Nearest rank: with few samples, p99 is the max.
Rangs rangs(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    auto rang = [&](double p) {
        auto k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
        return v[std::clamp<std::size_t>(k, 1, v.size()) - 1];
    };
    return {rang(0.50), rang(0.99), v.back()};
}

// `clients` threads asking `chemin` one request after another until `duree`
// has passed; each asks at least once.
Latences marteler(unsigned short port, const std::string& chemin, int clients, std::chrono::milliseconds duree) {
    Latences l;
    std::mutex mu;
    const auto fin = Horloge::now() + duree;
    std::vector<std::thread> fils;
    for (int i = 0; i < clients; ++i) {
        fils.emplace_back([&] {
            do {
                const auto t0 = Horloge::now();
                auto r = essai::requete(port, "GET", chemin, {}, {}, 30000ms);
                const double t = msDepuis(t0);
                std::lock_guard verrou(mu);
                if (r && r->statut == 200) {
                    l.ms.push_back(t);
                    l.derniere = std::move(r->corps);
                } else {
                    ++l.echecs;
                }
            } while (Horloge::now() < fin);
        });
    }
    for (auto& f : fils) f.join();
    return l;
}

// What a view shows of the two sources, in a few words.
std::string montre(const std::string& corps) {
    json v = json::parse(corps, nullptr, false);
    if (!v.is_object()) return "vue illisible";
    std::string m = "pas de musique";
    if (v.contains("morceau")) {
        m = "musique montrée";
    } else if (v.contains("musique_erreur")) {
        m = "musique en erreur (" + v["musique_erreur"].get<std::string>() + ")";
    }
    return m + ", " + (v.contains("meteo") ? "météo montrée" : "pas de météo");
}

using banc::Bilan;

void remplirMA(essai::FauxMA& ma) {
    json salon = essai::lecteur("salon", "Salon", "playing");
    salon["active_source"] = "file-salon";
    ma.lecteurs(json::array({salon, essai::lecteur("cuisine", "Cuisine", "paused")}));
    ma.file("file-salon", {{"flow_mode", false}, {"elapsed_time", 12}, {"elapsed_time_last_updated", 0}});
}

bool attendreSaine(unsigned short port) {
    const auto limite = Horloge::now() + 10s;
    while (Horloge::now() < limite) {
        auto r = essai::requete(port, "GET", "/api/vue", {}, {}, 15000ms);
        if (r && r->statut == 200 && montre(r->corps) == "musique montrée, météo montrée") return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void latences(const std::string& executable, std::chrono::milliseconds parCas, Bilan& bilan) {
    struct Cas {
        const char* nom;
        bool meteoMuette, musiqueMuette;
    };
    const Cas cas[] = {{"saines", false, false},
                       {"météo muette", true, false},
                       {"musique muette", false, true},
                       {"les deux muettes", true, true}};
    const auto quart = parCas / 4;
    std::printf(
        "1. latence, une source en trou noir (serveur neuf par cas, %.1f s par ligne ; cibles des cas muets : p50 < %.0f ms, max "
        "< %.0f ms)\n",
        secondes(quart), cibleMediane, cibleMax);
    std::printf("   %s%s %7s %6s %9s %9s %9s %6s\n", gauche("cas", 18).c_str(), gauche("requête", 12).c_str(), "clients", "n",
                "p50 ms", "p99 ms", "max ms", "échecs");
    for (const auto& c : cas) {
        essai::FausseMeteo meteo;
        essai::FauxMA ma;
        remplirMA(ma);
        essai::TrouNoir trouMeteo, trouMusique;
        const std::string baseMeteo = c.meteoMuette ? trouMeteo.base() : meteo.base();
        essai::ServeurProcessus serveur(executable,
                                        {{"METEO", "50.85,4.35"},
                                         {"METEO_PREVISIONS", baseMeteo},
                                         {"METEO_GEOCODAGE", baseMeteo},
                                         {"MUSIC_ASSISTANT", c.musiqueMuette ? trouMusique.base() : ma.base()},
                                         {"MUSIC_ASSISTANT_JETON", "jeton"}});
        if (!serveur.pret()) {
            std::printf("   %s : le serveur ne démarre pas\n", c.nom);
            bilan.verifier(false, std::string(c.nom) + " : pas de serveur");
            continue;
        }
        const bool muet = c.meteoMuette || c.musiqueMuette;
        if (!muet && !attendreSaine(serveur.port)) {
            std::printf("   %s : la musique et la météo ne paraissent pas en 10 s\n", c.nom);
            bilan.verifier(false, std::string(c.nom) + " : sources pas montrées");
            continue;
        }
        std::string vue;
        for (int clients : {1, 4}) {
            for (const char* chemin : {"/", "/api/vue"}) {
                const Latences l = marteler(serveur.port, chemin, clients, quart);
                const Rangs r = rangs(l.ms);
                std::printf("   %sGET %-8s %7d %6zu %9.1f %9.1f %9.1f %6d\n", gauche(c.nom, 18).c_str(), chemin, clients,
                            l.ms.size(), r.p50, r.p99, r.max, l.echecs);
                std::fflush(stdout);
                if (std::string(chemin) == "/api/vue" && !l.derniere.empty()) vue = l.derniere;
                if (muet) {
                    const std::string ligne = std::string(c.nom) + ", GET " + chemin + " à " + std::to_string(clients);
                    bilan.verifier(!l.ms.empty() && l.echecs == 0, ligne + " : requêtes en échec");
                    bilan.verifier(r.p50 < cibleMediane && r.max < cibleMax,
                                   ligne + " : p50 " + std::to_string(std::lround(r.p50)) + " ms, max " +
                                       std::to_string(std::lround(r.max)) + " ms");
                }
            }
        }
        std::printf("   %sla vue : %s", gauche("", 18).c_str(), vue.empty() ? "aucune" : montre(vue).c_str());
        if (c.meteoMuette)
            std::printf(" ; trou noir de la météo : %zu connexions, %zu tenues", trouMeteo.acceptees(), trouMeteo.tenues());
        if (c.musiqueMuette)
            std::printf(" ; trou noir de la musique : %zu connexions, %zu tenues", trouMusique.acceptees(), trouMusique.tenues());
        std::printf("\n");
    }
}

// ---- 2. Outside requests ----

// A music server that hangs up at once: each connection accepted is reset
// (SO_LINGER 0), so that the client fails as fast as on a closed port, and
// the attempts can be counted.
class Raccrocheur {
public:
    Raccrocheur() {
        ecoute_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (ecoute_ < 0 || ::bind(ecoute_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ecoute_, SOMAXCONN) != 0 ||
            ::getsockname(ecoute_, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
            if (ecoute_ >= 0) ::close(ecoute_);
            throw std::runtime_error("raccrocheur : pas d'écoute");
        }
        port_ = ntohs(a.sin_port);
        reveil_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (reveil_ < 0) {
            ::close(ecoute_);
            throw std::runtime_error("raccrocheur : pas d'eventfd");
        }
        fil_ = std::thread([this] {
            for (;;) {
                pollfd p[2] = {{reveil_, POLLIN, 0}, {ecoute_, POLLIN, 0}};
                if (::poll(p, 2, -1) < 0) continue;
                if (p[0].revents != 0) return;
                for (;;) {
                    const int c = ::accept4(ecoute_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) break;
                    const linger net{1, 0};
                    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &net, sizeof net);
                    ::close(c);
                    ++acceptees_;
                }
            }
        });
    }
    ~Raccrocheur() {
        const std::uint64_t un = 1;
        [[maybe_unused]] auto n = ::write(reveil_, &un, sizeof un);
        fil_.join();
        ::close(reveil_);
        ::close(ecoute_);
    }
    Raccrocheur(const Raccrocheur&) = delete;
    Raccrocheur& operator=(const Raccrocheur&) = delete;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t acceptees() const { return acceptees_; }

private:
    int ecoute_ = -1;
    int reveil_ = -1;
    unsigned short port_ = 0;
    std::atomic<std::size_t> acceptees_{0};
    std::thread fil_;
};

// The instants (seconds, or minutes for a simulated hour) at which the
// requests counted so far came, from readings of a count.
struct Arrivees {
    std::vector<double> instants;
    void relever(double t, std::size_t n) {
        while (instants.size() < n) instants.push_back(t);
    }
    std::size_t apres() const { return instants.size() > premieres ? instants.size() - premieres : 0; }
    // Once the first ones came: the time left until `fin`.
    double restant(double fin) const { return instants.size() >= premieres ? fin - instants[premieres - 1] : 0; }
    std::string premiers(std::size_t n, const char* unite) const {
        std::string t;
        char b[32];
        for (std::size_t i = 0; i < std::min(n, instants.size()); ++i) {
            std::snprintf(b, sizeof b, "%s%.1f", i ? " " : "", instants[i]);
            t += b;
        }
        if (instants.size() > n) t += " …";
        return t.empty() ? "aucune" : t + " " + unite;
    }
    // Most of them within any window of `largeur`.
    std::size_t pic(double largeur) const {
        std::size_t m = 0;
        for (std::size_t i = 0, j = 0; j < instants.size(); ++j) {
            while (instants[j] - instants[i] >= largeur) ++i;
            m = std::max(m, j - i + 1);
        }
        return m;
    }
};

// Views driven as the screen drives them, on one server, for `duree`.
struct Pilote {
    std::atomic<int> vues{0}, echecs{0};
    void conduire(unsigned short port, Horloge::time_point fin) {
        auto prochaine = Horloge::now();
        auto rafale = prochaine + pasRafale / 2;
        long k = 0;
        auto voir = [&] {
            auto r = essai::requete(port, "GET", "/api/vue", {}, {}, 30000ms);
            ++vues;
            if (!r || r->statut != 200) ++echecs;
        };
        while (Horloge::now() < fin) {
            json etat{{"machine", "muette-" + std::to_string(k++)}};
            essai::requete(port, "POST", "/etat", etat.dump(), essai::enteteJSON, 30000ms);
            voir();
            if (Horloge::now() >= rafale) {
                for (int i = 0; i < vuesParRafale; ++i) voir();
                rafale += pasRafale;
            }
            prochaine += pasEcran;
            while (Horloge::now() < std::min(prochaine, fin)) std::this_thread::sleep_for(20ms);
        }
    }
};

struct HeureSimulee {
    Arrivees arrivees;  // in simulated minutes
    int vues = 0, echecs = 0;
    double duree = 0;  // real seconds
};

// The server in process with the weather on `service` at `lieu` and a wall
// clock of its own, moved 2 s before each push and view.
HeureSimulee simulerHeure(essai::FausseMeteo& service, const std::string& lieu) {
    HeureSimulee h;
    essai::HorlogeManuelle murale;
    essai::ServeurEssai s;
    s.parametres.horloges.murale = murale.horloge();
    auto& c = s.parametres.configuration;
    c.meteo = lieu;
    c.meteoPrevisions = service.base();
    c.meteoGeocodage = service.base();
    s.demarrer();
    const auto t0 = Horloge::now();
    for (int i = 0; i < pasSimules; ++i) {
        murale.avancer(pasEcran);
        json etat{{"machine", "heure-" + std::to_string(i)}};
        essai::requete(s.port(), "POST", "/etat", etat.dump(), essai::enteteJSON, 30000ms);
        auto r = essai::requete(s.port(), "GET", "/api/vue", {}, {}, 30000ms);
        ++h.vues;
        if (!r || r->statut != 200) ++h.echecs;
        std::this_thread::sleep_for(5ms);
        h.arrivees.relever(static_cast<double>(i) * 2 / 60, service.requetes().size());
    }
    h.duree = secondes(Horloge::now() - t0);
    return h;
}

// At most one a minute after the first ones (and one for the minute begun).
bool auRythmeDUneParMinute(const Arrivees& a, double finMinutes) {
    return static_cast<double>(a.apres()) <= std::floor(a.restant(finMinutes)) + 1;
}

void requetesAuDehors(const std::string& executable, std::chrono::milliseconds duree, Bilan& bilan) {
    std::printf(
        "2. requêtes au dehors pendant une panne (une poussée et une vue toutes les %lld s, %d vues d'affilée toutes les %lld s, "
        "%.0f s)\n",
        static_cast<long long>(pasEcran.count()), vuesParRafale, static_cast<long long>(pasRafale.count()), secondes(duree));
    std::fflush(stdout);
    essai::FausseMeteo refusee, introuvable, saine;
    refusee.script("/v1/forecast", 400, refusOM);
    essai::FausseMeteo refuseeSimulee, introuvableSimulee;
    refuseeSimulee.script("/v1/forecast", 400, refusOM);
    Raccrocheur raccroche;
    essai::FauxMA en500;
    remplirMA(en500);
    en500.script("players/all", 500, R"({"error":"panne"})");

    struct Cas {
        const char* nom;
        bool meteo;  // judged as the weather, else as the music
        std::function<std::size_t()> nombre;
        essai::Environnement environnement;
    };
    const Cas cas[] = {
        {"prévision refusée (400)",
         true,
         [&] { return refusee.requetes().size(); },
         {{"METEO", "50.85,4.35"}, {"METEO_PREVISIONS", refusee.base()}, {"METEO_GEOCODAGE", refusee.base()}}},
        {"lieu introuvable",
         true,
         [&] { return introuvable.requetes().size(); },
         {{"METEO", "Nulle Part"}, {"METEO_PREVISIONS", introuvable.base()}, {"METEO_GEOCODAGE", introuvable.base()}}},
        {"musique qui raccroche",
         false,
         [&] { return raccroche.acceptees(); },
         {{"METEO", "50.85,4.35"},
          {"METEO_PREVISIONS", saine.base()},
          {"METEO_GEOCODAGE", saine.base()},
          {"MUSIC_ASSISTANT", raccroche.base()},
          {"MUSIC_ASSISTANT_JETON", "jeton"}}},
        {"musique en 500",
         false,
         [&] { return en500.requetes().size(); },
         {{"METEO", "50.85,4.35"},
          {"METEO_PREVISIONS", saine.base()},
          {"METEO_GEOCODAGE", saine.base()},
          {"MUSIC_ASSISTANT", en500.base()},
          {"MUSIC_ASSISTANT_JETON", "jeton"}}},
    };
    const std::size_t nCas = std::size(cas);

    std::vector<std::unique_ptr<essai::ServeurProcessus>> serveurs;
    for (const auto& c : cas) {
        serveurs.push_back(std::make_unique<essai::ServeurProcessus>(executable, c.environnement));
        if (!serveurs.back()->pret()) {
            std::printf("   %s : le serveur ne démarre pas\n", c.nom);
            bilan.verifier(false, std::string(c.nom) + " : pas de serveur");
            return;
        }
    }

    // The simulated hours run meanwhile, in this process.
    HeureSimulee heureRefusee, heureIntrouvable;
    std::thread simulation([&] {
        heureRefusee = simulerHeure(refuseeSimulee, "50.85,4.35");
        heureIntrouvable = simulerHeure(introuvableSimulee, "Nulle Part");
    });

    std::vector<Pilote> pilotes(nCas);
    std::vector<Arrivees> arrivees(nCas);
    const auto t0 = Horloge::now();
    const auto fin = t0 + duree;
    std::vector<std::thread> fils;
    for (std::size_t i = 0; i < nCas; ++i) {
        fils.emplace_back([&, i] { pilotes[i].conduire(serveurs[i]->port, fin); });
    }
    while (Horloge::now() < fin) {
        std::this_thread::sleep_for(100ms);
        const double t = secondes(Horloge::now() - t0);
        for (std::size_t i = 0; i < nCas; ++i) arrivees[i].relever(t, cas[i].nombre());
    }
    for (auto& f : fils) f.join();
    const double fait = secondes(Horloge::now() - t0);
    for (std::size_t i = 0; i < nCas; ++i) arrivees[i].relever(fait, cas[i].nombre());

    for (std::size_t i = 0; i < nCas; ++i) {
        const auto& c = cas[i];
        const auto& a = arrivees[i];
        const std::size_t n = a.instants.size();
        std::printf("   %s %d vues (%d en échec) : %zu requêtes, %.1f par minute ; les premières à %s\n",
                    gauche(c.nom, 23).c_str(), pilotes[i].vues.load(), pilotes[i].echecs.load(), n,
                    static_cast<double>(n) * 60 / fait, a.premiers(6, "s").c_str());
        if (c.meteo) {
            const double reste = a.restant(fait);
            const double parMinute = reste > 0 ? static_cast<double>(a.apres()) * 60 / reste : 0;
            std::printf(
                "   %s après les %zu premières : %zu en %.0f s, %.1f par minute, %.0f par heure au même rythme (cible ≤ 1 par "
                "minute)\n",
                gauche("", 23).c_str(), premieres, a.apres(), reste, parMinute, parMinute * 60);
            bilan.verifier(auRythmeDUneParMinute(a, fait / 60) || reste <= 0,
                           std::string(c.nom) + " : plus d'une requête par minute");
        } else {
            const double parSeconde = static_cast<double>(n) / fait;
            std::printf(
                "   %s %.2f par seconde, au plus %zu dans une même seconde (cibles ≤ 1 par seconde, ≤ 2 dans une seconde)\n",
                gauche("", 23).c_str(), parSeconde, a.pic(1.0));
            bilan.verifier(static_cast<double>(n) <= fait + 1, std::string(c.nom) + " : plus d'une lecture par seconde");
            bilan.verifier(a.pic(1.0) <= 2, std::string(c.nom) + " : plus de deux lectures dans une seconde");
        }
        bilan.verifier(pilotes[i].echecs == 0, std::string(c.nom) + " : vues en échec");
    }
    serveurs.clear();
    std::fflush(stdout);

    // The simulated hours, waited for (bounded by the server's own deadlines on each view).
    simulation.join();
    std::printf("   en processus, une heure simulée (%d pas de 2 s d'horloge murale : une poussée, une vue, 5 ms) :\n",
                pasSimules);
    const std::pair<const char*, const HeureSimulee*> heures[] = {{"prévision refusée (400)", &heureRefusee},
                                                                  {"lieu introuvable", &heureIntrouvable}};
    for (const auto& [nom, h] : heures) {
        const auto& a = h->arrivees;
        std::printf("   %s %d vues (%d en échec) en %.1f s : %zu requêtes ; les premières à %s\n", gauche(nom, 23).c_str(),
                    h->vues, h->echecs, h->duree, a.instants.size(), a.premiers(10, "min").c_str());
        std::printf(
            "   %s après les %zu premières : %zu en %.0f min simulées (cible ≤ 1 par minute ; 4 à 10 dans l'heure avec un recul "
            "d'une minute doublé jusqu'à 15)\n",
            gauche("", 23).c_str(), premieres, a.apres(), a.restant(60));
        bilan.verifier(h->vues == pasSimules && h->echecs == 0, std::string(nom) + ", heure simulée : vues en échec");
        bilan.verifier(auRythmeDUneParMinute(a, 60), std::string(nom) + ", heure simulée : plus d'une requête par minute");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s build/tabloire [secondes par cas=15] [secondes des requêtes au dehors=4 × par cas]\n",
                     argv[0]);
        return 2;
    }
    const std::string executable = argv[1];
    const double parCas = argc > 2 ? std::atof(argv[2]) : 15;
    const double auDehors = argc > 3 ? std::atof(argv[3]) : 4 * parCas;
    if (parCas < 2 || auDehors < 10) {
        std::fprintf(stderr, "2 s par cas et 10 s de requêtes au dehors au moins\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    Bilan bilan;
    latences(executable, std::chrono::milliseconds(std::lround(parCas * 1000)), bilan);
    requetesAuDehors(executable, std::chrono::milliseconds(std::lround(auDehors * 1000)), bilan);
    return bilan.conclure("CIBLES MANQUÉES :", "sources muettes : cibles tenues");
}
