// The machines port over TLS against clear, the real server as a process on
// loopback with CERTIFICAT_MACHINES and MACHINES_EN_CLAIR=oui, so that both
// kinds meet the same port in the same run:
//  1. press round trip (POST /touche → "appui" → the agent runs `true` →
//     "fait" → the event on an open /flux stream, seen through GET /api/vue),
//     a real agent in clear and a real pinned agent, presses alternated;
//     the agents' resident memory;
//  2. the server's resident memory per connected machine: 200 machines that
//     greet and stay, in clear on one fresh server, over TLS on another;
//  3. loopback handshake time, and connect → "bienvenue" in clear and TLS.
//
//   bench_tls build/tabloire build/tabloire-machine

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "certificats.hpp"
#include "client_http.hpp"
#include "isolation.hpp"
#include "processus.hpp"
#include "ressources.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;
using banc::ms;
using nlohmann::json;

namespace {

constexpr int machines = 200;
constexpr int appuis = 300;  // of each kind

std::string jetons() {
    std::string l = "clair=jeton;tls=jeton";
    for (int i = 0; i < machines; ++i) l += ";m" + std::to_string(i) + "=jeton";
    return l;
}

struct Serveur {
    essai::ServeurProcessus p;

    explicit Serveur(const essai::Certificat& c, const std::string& tabloire)
        : p(tabloire,
            {{"ADRESSE_MACHINES", "127.0.0.1:0"},
             {"JETONS_MACHINES", jetons()},
             {"CERTIFICAT_MACHINES", c.certificat.string()},
             {"CLE_MACHINES", c.cle.string()},
             {"MACHINES_EN_CLAIR", "oui"}}) {}
    // (The TLS line comes before the HTTP port's.)
    bool pret() { return p.pret() && p.processus.attendreLigne("machines : TLS et en clair", 0ms).has_value(); }
};

std::string retour(unsigned short port, const std::string& nom) {
    auto r = essai::requete(port, "GET", "/api/vue", {}, {}, 2000ms);
    if (!r || r->statut != 200) return {};
    auto v = json::parse(r->corps);
    for (auto& m : v["machines"]) {
        if (m["Nom"] == nom && m["Touches"].is_array() && !m["Touches"].empty())
            return m["Touches"][0]["Retour"].get<std::string>();
    }
    return {};
}

std::unique_ptr<essai::Processus> agent(const std::string& exe, const std::filesystem::path& dossier,
                                        unsigned short portMachines, const std::string& nom, const std::string& empreinte) {
    const auto chemin = dossier / (nom + ".json");
    json c{{"ecran", "127.0.0.1:" + std::to_string(portMachines)}, {"machine", nom}, {"jeton", "jeton"},
           {"root", ::geteuid() == 0},
           {"touches", json::array({{{"id", "vrai"}, {"libelle", "Vrai"}, {"genre", "commande"}, {"delai", 5},
                                     {"commande", {"true"}}}})}};
    if (!empreinte.empty()) c["empreinte"] = empreinte;
    std::ofstream(chemin) << c.dump();
    std::filesystem::permissions(chemin, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return std::make_unique<essai::Processus>(exe, essai::Environnement{{"TABLOIRE_MACHINE_CONFIG", chemin.string()}});
}

// A machine of the benchmark's own, blocking, in clear or over TLS (no
// verification: the benchmark measures, the tests check).
struct Machine {
    int fd = -1;
    SSL* ssl = nullptr;
    double poignee = 0;  // ms from connected to the handshake's end
    double accueil = 0;  // ms from connect to "bienvenue"

    Machine() = default;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    ~Machine() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }

    bool ouvrir(unsigned short port, SSL_CTX* ctx, const std::string& nom) {
        const auto t0 = steady_clock::now();
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval delai{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &delai, sizeof delai);
        int un = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        if (ctx) {
            const auto t1 = steady_clock::now();
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) != 1) return false;
            poignee = ms(steady_clock::now() - t1);
        }
        const std::string bonjour = R"({"type":"bonjour","protocole":1,"machine":")" + nom + R"(","jeton":"jeton"})" "\n";
        if (!ecrire(bonjour)) return false;
        std::string ligne;
        char c = 0;
        while (lire(&c) && c != '\n') ligne.push_back(c);
        accueil = ms(steady_clock::now() - t0);
        return ligne.find("bienvenue") != std::string::npos;
    }
    bool ecrire(const std::string& s) {
        if (ssl) return SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
        return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    bool lire(char* c) {
        if (ssl) return SSL_read(ssl, c, 1) == 1;
        return ::recv(fd, c, 1, 0) == 1;
    }
};

// 200 machines connected one after the other: the server's memory before and
// with them, and their timings.
struct Parc {
    long avant = 0, avec = 0;
    std::vector<double> poignees, accueils;
};

std::optional<Parc> brancher(const essai::Certificat& c, const std::string& tabloire, SSL_CTX* ctx) {
    Serveur s(c, tabloire);
    if (!s.pret()) return std::nullopt;
    std::this_thread::sleep_for(500ms);
    Parc p;
    p.avant = banc::rssKio(s.p.pid());
    std::vector<std::unique_ptr<Machine>> parc;
    for (int i = 0; i < machines; ++i) {
        parc.push_back(std::make_unique<Machine>());
        if (!parc.back()->ouvrir(s.p.portMachines, ctx, "m" + std::to_string(i))) {
            std::fprintf(stderr, "machine %d non accueillie\n", i);
            return std::nullopt;
        }
        if (ctx) p.poignees.push_back(parc.back()->poignee);
        p.accueils.push_back(parc.back()->accueil);
    }
    std::this_thread::sleep_for(500ms);
    p.avec = banc::rssKio(s.p.pid());
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s build/tabloire build/tabloire-machine\n", argv[0]);
        return 2;
    }
    essai::DossierTemporaire dossier;
    const auto certificat = essai::certificat(dossier.chemin(), "ecran");

    // 1. Press round trips, both kinds on one server.
    {
        Serveur s(certificat, argv[1]);
        if (!s.pret()) return 1;
        auto clair = agent(argv[2], dossier.chemin(), s.p.portMachines, "clair", "");
        auto tls = agent(argv[2], dossier.chemin(), s.p.portMachines, "tls", certificat.empreinte);
        if (!clair->attendreLigne("machine : accueillie par l'écran") || !tls->attendreLigne("machine : accueillie par l'écran")) {
            std::fprintf(stderr, "un agent n'est pas accueilli\n");
            return 1;
        }
        std::this_thread::sleep_for(300ms);
        essai::Flux flux(s.p.port);
        while (flux.suivant(100ms)) {
        }
        essai::Connexion http(s.p.port);
        std::vector<double> allers[2];
        const char* noms[2] = {"clair", "tls"};
        for (int i = 0; i < 2 * appuis; ++i) {
            const int k = i % 2;
            const std::string requete = essai::texteRequete(
                "POST", "/touche", std::string(R"({"machine":")") + noms[k] + R"(","touche":"vrai"})",
                {{"Content-Type", "application/json"}}, false);
            const auto t0 = steady_clock::now();
            http.envoyer(requete);
            auto r = http.lireReponse(2000ms);
            if (!r || r->statut != 202) {
                std::fprintf(stderr, "POST /touche refusé\n");
                return 1;
            }
            while (retour(s.p.port, noms[k]) != "fait") {
                if (!flux.suivant(3000ms)) {
                    std::fprintf(stderr, "pas de « fait » pour l'appui %d (%s)\n", i + 1, noms[k]);
                    return 1;
                }
            }
            allers[k].push_back(ms(steady_clock::now() - t0));
            while (flux.suivant(0ms)) {
            }
        }
        auto c = banc::centiles(allers[0]);
        auto t = banc::centiles(allers[1]);
        std::printf("appui → fait → événement, %d appuis de chaque, alternés : en clair p50 %.3f ms, p99 %.3f ms ; "
                    "en TLS p50 %.3f ms, p99 %.3f ms\n",
                    appuis, c.p50, c.p99, t.p50, t.p99);
        std::printf("mémoire résidente des agents : en clair %ld Kio, en TLS %ld Kio\n", banc::rssKio(clair->pid()),
                    banc::rssKio(tls->pid()));
    }

    // 2 and 3. Memory per machine and handshakes, a fresh server for each kind.
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    auto clair = brancher(certificat, argv[1], nullptr);
    auto tls = brancher(certificat, argv[1], ctx.get());
    if (!clair || !tls) return 1;
    auto parMachine = [](const Parc& p) { return static_cast<double>(p.avec - p.avant) / machines; };
    std::printf("serveur, %d machines branchées : en clair %ld → %ld Kio (%.1f Kio par machine) ; "
                "en TLS %ld → %ld Kio (%.1f Kio par machine)\n",
                machines, clair->avant, clair->avec, parMachine(*clair), tls->avant, tls->avec, parMachine(*tls));
    auto p = banc::centiles(tls->poignees);
    auto ac = banc::centiles(clair->accueils);
    auto at = banc::centiles(tls->accueils);
    std::printf("poignée de main TLS sur la boucle locale : p50 %.3f ms, p99 %.3f ms ; connexion → bienvenue : "
                "en clair p50 %.3f ms, p99 %.3f ms, en TLS p50 %.3f ms, p99 %.3f ms (%d connexions)\n",
                p.p50, p.p99, ac.p50, ac.p99, at.p50, at.p99, machines);
    return 0;
}
