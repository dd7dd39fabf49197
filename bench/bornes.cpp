// Bounds under hostile input, against the real server:
//  1. resident memory after 1 MiB pushes of the worst shapes within the
//     bounds (and of the shape the bounds refuse), with the view's size;
//  2. GET /sante latency without pushes, then while four clients push 1 MiB
//     bodies in a loop, in the same run;
//  3. resident memory with 20 view clients that do not read, and after they
//     leave;
//  4. in process, header deadline shortened to 5 s: 1,000 idle connections and
//     500 that send a header byte every 2 s are closed on time, while 100
//     streams and 4 admitted machines keep working;
// and with "pages", those instead, on a server of their own:
//  5. resident memory with 300 clients of the largest page that ask for it
//     and do not read (a 4 KiB receive buffer set before connecting), and
//     after they leave, per connection and in pages;
//  6. peak resident memory while 500 clients read a page of 480 KB at once,
//     three rounds.
//
//   bench_bornes build/tabloire [pages]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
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

// Windows whose project's name is a run of "<", which the page writes
// escaped in several places: by default 256 of them filling 1 MiB, the
// largest page (17 MB).
std::string corpsProjets(int fenetres = 256, std::size_t longueur = 4081) {
    std::string fenetre = R"({"projet":")" + std::string(longueur, '<') + R"("})";
    std::string corps = R"({"fenetres":[)";
    for (int i = 0; i < fenetres; ++i) corps += (i ? "," : "") + fenetre;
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

// One client socket to 127.0.0.1, closed with its owner; its receive buffer,
// when given, set before connecting so that the window it announces is small
// from the start.
struct Client {
    int fd = -1;
    Client(unsigned short port, int tamponReception) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (tamponReception > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tamponReception, sizeof tamponReception);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool envoyer(const std::string& octets) const {
        return fd >= 0 && ::send(fd, octets.data(), octets.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(octets.size());
    }
};

// 5. Clients of the largest page that do not read.
void lecteursMuets(unsigned short port, int pid, int nombre) {
    auto p = pousser(port, corpsProjets());
    auto page = essai::requete(port, "GET", "/", {}, {}, 30000ms);
    if (!p || !page || page->statut != 200) {
        std::printf("  la page n'a pas pu être lue\n");
        return;
    }
    const double taille = static_cast<double>(page->corps.size());
    std::this_thread::sleep_for(500ms);
    long avant = rssKio(pid);
    std::vector<std::unique_ptr<Client>> clients;
    std::string requete = essai::texteRequete("GET", "/", {}, {}, false);
    int ouverts = 0;
    {
        banc::Pic pic(pid);
        for (int i = 0; i < nombre; ++i) {
            clients.push_back(std::make_unique<Client>(port, 4096));
            if (clients.back()->envoyer(requete)) ++ouverts;
        }
        std::this_thread::sleep_for(4s);
        long pendant = pic.arreter();
        // What each has received so far: the status line of a page or of a refusal.
        int pages = 0, refus = 0;
        for (auto& c : clients) {
            char debut[13] = {};
            if (::recv(c->fd, debut, 12, MSG_PEEK | MSG_DONTWAIT) == 12) {
                std::string ligne(debut);
                pages += ligne == "HTTP/1.1 200";
                refus += ligne == "HTTP/1.1 503";
            }
        }
        clients.clear();
        std::this_thread::sleep_for(2s);
        long apres = rssKio(pid);
        double enPlus = static_cast<double>(pendant - avant) * 1024.0;
        std::printf("  %d/%d clients d'une page de %.2f Mo qui ne lisent pas (%d en reçoivent le début, %d un 503) : "
                    "mémoire %.1f Mio avant, au plus %.1f Mio pendant, %.1f Mio 2 s après leur départ ; "
                    "%.2f pages en plus, %.1f Kio par connexion\n",
                    ouverts, nombre, taille / 1e6, pages, refus, mio(avant), mio(pendant), mio(apres),
                    enPlus / taille, enPlus / 1024.0 / nombre);
    }
}

// 6. Clients that read a page of about 480 KB, all at once.
void lecteursEnFoule(unsigned short port, int pid, int nombre) {
    // Eight windows: the page's size grows with their names' length, a first
    // guess then scaled to 480 KB.
    std::size_t longueur = 3600;
    std::optional<essai::Reponse> page;
    for (int passe = 0; passe < 3; ++passe) {
        pousser(port, corpsProjets(8, longueur));
        page = essai::requete(port, "GET", "/", {}, {}, 30000ms);
        if (!page || page->statut != 200) return;
        longueur = static_cast<std::size_t>(static_cast<double>(longueur) * 480e3 /
                                            static_cast<double>(page->corps.size()));
    }
    const std::size_t taille = page->corps.size();
    std::this_thread::sleep_for(500ms);
    long avant = rssKio(pid);
    std::string requete = essai::texteRequete("GET", "/", {}, {}, true);
    for (int tour = 1; tour <= 3; ++tour) {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < nombre; ++i) clients.push_back(std::make_unique<Client>(port, 0));
        banc::Pic pic(pid);
        auto t0 = steady_clock::now();
        for (auto& c : clients) c->envoyer(requete);
        std::vector<pollfd> attente;
        std::vector<std::size_t> recus(clients.size(), 0);
        for (auto& c : clients) {
            ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) | O_NONBLOCK);
            attente.push_back({c->fd, POLLIN, 0});
        }
        std::vector<char> tampon(256 * 1024);
        int finis = 0, complets = 0;
        while (finis < nombre && steady_clock::now() - t0 < 60s) {
            if (::poll(attente.data(), attente.size(), 1000) <= 0) continue;
            for (std::size_t i = 0; i < attente.size(); ++i) {
                if (attente[i].fd < 0 || !(attente[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                for (;;) {
                    ssize_t n = ::recv(attente[i].fd, tampon.data(), tampon.size(), 0);
                    if (n > 0) {
                        recus[i] += static_cast<std::size_t>(n);
                        continue;
                    }
                    if (n < 0 && errno == EAGAIN) break;
                    ++finis;
                    complets += recus[i] > taille;  // the header and the whole page
                    attente[i].fd = -1;
                    break;
                }
            }
        }
        double duree = duration<double>(steady_clock::now() - t0).count();
        long plusHaut = pic.arreter();
        std::printf("  tour %d : %d/%d lecteurs d'une page de %zu octets l'ont lue en entier en %.2f s ; "
                    "mémoire %.1f Mio avant, au plus %.1f Mio (%.1f Mio en plus)\n",
                    tour, complets, nombre, taille, duree, mio(avant), mio(plusHaut), mio(plusHaut - avant));
        clients.clear();
        std::this_thread::sleep_for(500ms);
    }
}

void delaiDesEntetes() {
    essai::ServeurEssai s;
    s.parametres.durees.http.entetes = 5s;
    tabloire::machines::Jetons jetons;
    for (int i = 0; i < 4; ++i) jetons["m" + std::to_string(i)] = "t" + std::to_string(i);
    s.brancherMachines(jetons, tabloire::machines::DureesParDefaut);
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
    if (argc < 2 || (argc > 2 && std::string(argv[2]) != "pages")) {
        std::fprintf(stderr, "usage: %s build/tabloire [pages]\n", argv[0]);
        return 2;
    }
    banc::leverLimiteDescripteurs();
    if (argc > 2) {
        essai::ServeurProcessus serveur(argv[1], {}, 65536);
        if (!serveur.pret()) return 1;
        const unsigned short port = serveur.port;
        std::this_thread::sleep_for(300ms);
        std::printf("mémoire résidente au repos : %.1f Mio\n", mio(rssKio(serveur.pid())));
        lecteursMuets(port, serveur.pid(), 300);
        lecteursEnFoule(port, serveur.pid(), 500);
        serveur.processus.arreter();
        return 0;
    }

    essai::ServeurProcessus serveur(argv[1]);
    if (!serveur.pret()) return 1;
    const unsigned short port = serveur.port;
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
    serveur.processus.arreter();

    // 4. Header deadline.
    std::printf("délai des en-têtes ramené à 5 s :\n");
    delaiDesEntetes();
    return 0;
}
