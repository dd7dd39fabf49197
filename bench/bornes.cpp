// Bounds under hostile input, against the real server:
//  1. resident memory after 1 MiB pushes of the worst shapes within the
//     bounds (and of the shape the bounds refuse), with the view's size;
//  2. GET /sante latency without pushes, then while four clients push 1 MiB
//     bodies in a loop, in the same run;
//  3. resident memory with 20 view clients that do not read, and after they
//     leave;
//  4. in process, header deadline shortened to 5 s: 1,000 idle connections and
//     500 that send a header byte every 2 s are closed on time, while 100
//     streams and 4 admitted machines keep working.
//
//   bench_bornes build/tabloire

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_http.hpp"
#include "isolation.hpp"
#include "machine_essai.hpp"
#include "ressources.hpp"
#include "processus.hpp"
#include "serveur_essai.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using banc::rssKio;

double mio(long kio) { return static_cast<double>(kio) / 1024.0; }

constexpr std::size_t megaOctet = 1024 * 1024;

// 256 windows of 64 tabs, each tab's role a run of "<" (six bytes each in the
// view's JSON), as much as 1 MiB holds: the most records and the largest view.
std::string corpsOnglets() {
    std::string role(45, '<');
    std::string onglet = R"({"role":")" + role + R"("})";
    std::string fenetre = R"({"projet":"p","onglets":[)";
    for (int j = 0; j < 64; ++j) fenetre += (j ? "," : "") + onglet;
    fenetre += "]}";
    std::string corps = R"({"machine":"banc","fenetres":[)";
    for (int i = 0; i < 256; ++i) corps += (i ? "," : "") + fenetre;
    corps += "]}";
    return corps;
}

// One text of "<" filling the body.
std::string corpsTexte() {
    std::string debut = R"({"machine":")";
    std::string fin = R"("})";
    return debut + std::string(megaOctet - debut.size() - fin.size(), '<') + fin;
}

// Empty windows filling the body: over the bound, refused.
std::string corpsFenetresVides() {
    std::string corps = R"({"fenetres":[{})";
    while (corps.size() + 5 < megaOctet) corps += ",{}";
    corps += "]}";
    return corps;
}

std::optional<essai::Reponse> pousser(unsigned short port, const std::string& corps) {
    return essai::requete(port, "POST", "/etat", corps, {}, 30000ms);
}

bool fermee(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

void delaiDesEntetes() {
    essai::ServeurEssai s;
    s.parametres.durees.http.entetes = 5s;
    machines::Jetons jetons;
    for (int i = 0; i < 4; ++i) jetons["m" + std::to_string(i)] = "t" + std::to_string(i);
    s.brancherMachines(jetons, machines::DureesParDefaut);
    s.demarrer();
    unsigned short port = s.port();

    std::vector<std::unique_ptr<essai::MachineEssai>> machines;
    for (int i = 0; i < 4; ++i) {
        auto m = std::make_unique<essai::MachineEssai>(s.portMachines());
        m->bonjour("m" + std::to_string(i), "t" + std::to_string(i));
        m->envoyer(json{{"type", "touches"}, {"touches", json::array({essai::touche("a")})}});
        machines.push_back(std::move(m));
    }
    std::vector<std::unique_ptr<essai::Flux>> flux;
    for (int i = 0; i < 100; ++i) flux.push_back(std::make_unique<essai::Flux>(port));

    auto t0 = steady_clock::now();
    std::vector<std::unique_ptr<essai::Connexion>> muettes, goutte;
    for (int i = 0; i < 1000; ++i) muettes.push_back(std::make_unique<essai::Connexion>(port));
    for (int i = 0; i < 500; ++i) goutte.push_back(std::make_unique<essai::Connexion>(port));
    std::string requete = essai::texteRequete("GET", "/sante", {}, {}, false);
    std::vector<double> fermetureMuettes(muettes.size(), -1), fermetureGoutte(goutte.size(), -1);
    std::size_t octet = 0;
    auto prochaineGoutte = t0;
    while (steady_clock::now() - t0 < 9s) {
        auto maintenant = steady_clock::now();
        if (maintenant >= prochaineGoutte) {
            for (std::size_t i = 0; i < goutte.size(); ++i)
                if (fermetureGoutte[i] < 0) goutte[i]->envoyer(requete.substr(octet % (requete.size() - 2), 1));
            ++octet;
            prochaineGoutte += 2s;
        }
        double depuis = duration<double>(maintenant - t0).count();
        for (std::size_t i = 0; i < muettes.size(); ++i)
            if (fermetureMuettes[i] < 0 && fermee(muettes[i]->descripteur())) fermetureMuettes[i] = depuis;
        for (std::size_t i = 0; i < goutte.size(); ++i)
            if (fermetureGoutte[i] < 0 && fermee(goutte[i]->descripteur())) fermetureGoutte[i] = depuis;
        std::this_thread::sleep_for(20ms);
    }
    auto resume = [](const std::vector<double>& v, const char* nom) {
        std::vector<double> f;
        for (double x : v)
            if (x >= 0) f.push_back(x);
        std::sort(f.begin(), f.end());
        std::printf("  %s : %zu/%zu fermées, entre %.2f s et %.2f s\n", nom, f.size(), v.size(),
                    f.empty() ? 0.0 : f.front(), f.empty() ? 0.0 : f.back());
    };
    resume(fermetureMuettes, "1000 connexions muettes");
    resume(fermetureGoutte, "500 en-têtes au goutte-à-goutte");

    pousser(port, R"({"machine":"banc"})");
    int evenements = 0;
    for (auto& f : flux) {
        for (int k = 0; k < 5; ++k) {
            auto b = f->suivant(2000ms);
            if (!b) break;
            if (*b == essai::evenementEtat) {
                ++evenements;
                break;
            }
        }
    }
    int appuis = 0;
    for (int i = 0; i < 4; ++i) {
        auto r = essai::requete(port, "POST", "/touche",
                                json{{"machine", "m" + std::to_string(i)}, {"touche", "a"}}.dump(),
                                {{"Content-Type", "application/json"}});
        if (!r || r->statut != 202) continue;
        for (int k = 0; k < 5; ++k) {
            auto m = machines[static_cast<std::size_t>(i)]->messageUtile(2000ms);
            if (m && (*m)["type"] == "appui") {
                ++appuis;
                break;
            }
        }
    }
    std::printf("  après 9 s : %d/100 flux reçoivent l'événement d'une poussée, %d/4 machines reçoivent un appui\n",
                evenements, appuis);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s build/tabloire\n", argv[0]);
        return 2;
    }
    banc::leverLimiteDescripteurs();

    unsigned short port = essai::portLibre();
    essai::Processus serveur(argv[1], {{"ADRESSE", "127.0.0.1:" + std::to_string(port)},
                                       {"METEO_PREVISIONS", "http://127.0.0.1:1"},
                                       {"METEO_GEOCODAGE", "http://127.0.0.1:1"},
                                       {"ADRESSE_MACHINES", ""}});
    if (!serveur.attendreLigne(" écoute sur ")) return 1;
    std::this_thread::sleep_for(300ms);
    const int pid = serveur.pid();
    long repos = rssKio(pid);
    std::printf("mémoire résidente au repos : %.1f Mio\n", mio(repos));

    // 1. Shapes.
    struct Forme {
        const char* nom;
        std::string corps;
    };
    std::vector<Forme> formes = {{"256 fenêtres × 64 onglets de « < »", corpsOnglets()},
                                 {"un texte de 1 Mio de « < »", corpsTexte()},
                                 {"fenêtres vides à remplir 1 Mio (refusée)", corpsFenetresVides()}};
    for (const auto& f : formes) {
        auto r = pousser(port, f.corps);
        std::this_thread::sleep_for(200ms);
        long apres = rssKio(pid);
        auto vue = essai::requete(port, "GET", "/api/vue", {}, {}, 30000ms);
        std::this_thread::sleep_for(200ms);
        std::printf("poussée %s (%zu octets) : %d ; mémoire %.1f Mio, après une vue %.1f Mio ; vue de %.2f Mo\n",
                    f.nom, f.corps.size(), r ? r->statut : 0, mio(apres), mio(rssKio(pid)),
                    vue ? static_cast<double>(vue->corps.size()) / 1e6 : 0.0);
        if (r && r->statut != 204) std::printf("  réponse : %s", r->corps.c_str());
    }

    // 2. GET /sante with and without pushes.
    {
        auto sans = banc::centiles(banc::sondeSante(port, 400));
        std::atomic<bool> fini{false};
        std::atomic<int> poussees{0};
        std::string corps = corpsOnglets();
        std::vector<std::thread> pousseurs;
        for (int i = 0; i < 4; ++i) {
            pousseurs.emplace_back([&] {
                while (!fini) {
                    if (pousser(port, corps)) ++poussees;
                }
            });
        }
        std::this_thread::sleep_for(300ms);
        long pic = 0;
        std::atomic<bool> finMesure{false};
        std::thread memoire([&] {
            while (!finMesure) {
                pic = std::max(pic, rssKio(pid));
                std::this_thread::sleep_for(20ms);
            }
        });
        auto t0 = steady_clock::now();
        auto avec = banc::centiles(banc::sondeSante(port, 400));
        double duree = duration<double>(steady_clock::now() - t0).count();
        fini = true;
        for (auto& t : pousseurs) t.join();
        finMesure = true;
        memoire.join();
        std::printf("GET /sante sans poussée : p50 %.3f ms, p99 %.3f ms ; pendant quatre pousseurs de 1 Mio : p50 %.3f ms, "
                    "p99 %.3f ms (%.0f poussées/s, mémoire au plus %.1f Mio)\n",
                    sans.p50, sans.p99, avec.p50, avec.p99, poussees / duree, mio(pic));
    }

    // 3. Twenty view clients that do not read, after the largest view.
    {
        pousser(port, corpsTexte());
        std::this_thread::sleep_for(300ms);
        long avant = rssKio(pid);
        std::vector<std::unique_ptr<essai::Connexion>> lents;
        for (int i = 0; i < 20; ++i) {
            auto c = std::make_unique<essai::Connexion>(port);
            int petit = 4096;
            ::setsockopt(c->descripteur(), SOL_SOCKET, SO_RCVBUF, &petit, sizeof petit);
            c->envoyer(essai::texteRequete("GET", "/api/vue", {}, {}, false));
            lents.push_back(std::move(c));
        }
        std::this_thread::sleep_for(3s);
        long pendant = rssKio(pid);
        lents.clear();
        std::this_thread::sleep_for(2s);
        long ensuite = rssKio(pid);
        std::printf("20 clients de la vue (6 Mo) qui ne lisent pas : mémoire %.1f Mio avant, %.1f Mio pendant, "
                    "%.1f Mio 2 s après leur départ (repos : %.1f Mio)\n",
                    mio(avant), mio(pendant), mio(ensuite), mio(repos));
    }
    serveur.arreter();

    // 4. Header deadline.
    std::printf("délai des en-têtes ramené à 5 s :\n");
    delaiDesEntetes();
    return 0;
}
