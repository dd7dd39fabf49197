// Hostile or unlucky peers against the real server and agent, each probe on a
// fresh server of its own on loopback, its figures printed beside their
// targets. No target fails the run; a server that dies is reported, with its
// exit status and last lines, and the next probe starts another:
//  1. memory per held HTTP connection: a. 300 connections that each send
//     250 KiB of a header of short fields that never ends, b. 200 of 32 KiB,
//     c. one whole header of 261,081 bytes in 32,631 fields on GET /sante,
//     d. 300 POST /etat announcing 1 MiB that send all of it but 576 bytes,
//     then nothing for 65 s; e. 300 connections that each hold the most a
//     header may be without an answer, 64,000 bytes in 99 fields, unended;
//  2. a real agent's admission while 8 silent connections from 127.0.0.2
//     hold the machines port's greetings, each opened again as soon as the
//     server closes it (at most once a second);
//  3. the same over TLS: 500 handshakes from 127.0.0.2 that stop after the
//     start of a ClientHello, and a pinned agent;
//  4. 5 s of connections from one address to the TLS port that send 'G' or
//     0x15 and close: how many, and the log lines they cost;
//  5. 5 s of greetings with a wrong token from one address: their rate, the
//     log lines, the server's CPU and the page's wake-ups (an open /flux).
// Needs some 600 descriptors (bench/lancer raises the limit).
//
//   bench_hostiles build/tabloire build/tabloire-machine [probe …]
//
// (probes named 1a 1b 1c 1d 1e 2 3 4 5; all of them by default)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "certificats.hpp"
#include "client_http.hpp"
#include "processus.hpp"
#include "ressources.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;
using Horloge = steady_clock;
using nlohmann::json;

namespace {

constexpr const char* hostile = "127.0.0.2";  // the peer at fault; the agent and the HTTP clients use 127.0.0.1
constexpr auto accueilMaximum = 40s;

double sec(Horloge::duration d) { return duration<double>(d).count(); }
// Resident memory as printed: "—" once the process is gone.
std::string mio(long kio) {
    if (kio < 0) return "—";
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", static_cast<double>(kio) / 1024.0);
    return t;
}

// Per connection, in KiB.
std::string kioPar(long avant, long apres, int n) {
    if (avant < 0 || apres < 0) return "—";
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", static_cast<double>(apres - avant) / n);
    return t;
}

// ---------------------------------------------------------------- children

// The children's pids, killed by a signal that ends the benchmark, so that
// an interrupted run leaves no server behind.
std::atomic<int> enfants[4];

void inscrire(int pid) {
    for (auto& e : enfants) {
        int libre = 0;
        if (e.compare_exchange_strong(libre, pid)) return;
    }
}

void desinscrire(int pid) {
    for (auto& e : enfants) {
        int p = pid;
        if (e.compare_exchange_strong(p, 0)) return;
    }
}

extern "C" void interrompu(int signal) {
    for (auto& e : enfants) {
        if (const int p = e.load(); p > 0) ::kill(p, SIGKILL);
    }
    ::_exit(128 + signal);
}

struct Serveur {
    essai::ServeurProcessus p;
    std::size_t debut = 0;  // the log lines before the probe's own

    explicit Serveur(const std::string& exe, const essai::Environnement& env = {}) : p(exe, env, 65536) { inscrire(p.pid()); }
    ~Serveur() {
        p.processus.arreter();
        desinscrire(p.pid());
    }
    Serveur(const Serveur&) = delete;
    Serveur& operator=(const Serveur&) = delete;

    bool pret(const char* ligne = nullptr) {
        const bool ok = p.pret() && (!ligne || p.processus.attendreLigne(ligne, 0ms));
        if (!ok) {
            std::printf("  le serveur ne démarre pas ; ses lignes :\n");
            for (const auto& l : p.processus.lignes()) std::printf("    %s\n", l.c_str());
            return false;
        }
        std::this_thread::sleep_for(300ms);
        marquer();
        return true;
    }
    int pid() const { return p.pid(); }
    void marquer() { debut = p.processus.lignes().size(); }
    // What it logged since `marquer`.
    std::vector<std::string> nouvelles() const {
        auto l = p.processus.lignes();
        return {l.begin() + static_cast<long>(std::min(debut, l.size())), l.end()};
    }
    // The log lines since `marquer`, once they stop coming (within 3 s).
    std::vector<std::string> nouvellesApaisees() const {
        std::size_t avant = 0;
        for (auto limite = Horloge::now() + 3s; Horloge::now() < limite;) {
            std::this_thread::sleep_for(300ms);
            const std::size_t n = p.processus.lignes().size();
            if (n == avant) break;
            avant = n;
        }
        return nouvelles();
    }

    // Whether it still runs; when it died, says so with its status and last lines.
    bool vivant() {
        auto statut = p.processus.attendreFin(10ms);
        if (!statut) return true;
        if (*statut > 128) {
            std::printf("  LE SERVEUR EST MORT : signal %d (%s)", *statut - 128, strsignal(*statut - 128));
        } else {
            std::printf("  LE SERVEUR EST MORT : statut %d", *statut);
        }
        auto l = p.processus.lignes();
        std::printf(" ; ses dernières lignes :\n");
        for (std::size_t i = l.size() > 10 ? l.size() - 10 : 0; i < l.size(); ++i) std::printf("    %s\n", l[i].c_str());
        return false;
    }
};

struct Agent {
    essai::Processus p;
    Agent(const std::string& exe, const std::filesystem::path& config)
        : p(exe, essai::Environnement{{"TABLOIRE_MACHINE_CONFIG", config.string()}}) {
        inscrire(p.pid());
    }
    ~Agent() {
        p.arreter();
        desinscrire(p.pid());
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
};

// Lines as printed under a probe: without their date, cut, at most `n`.
void citer(const std::vector<std::string>& lignes, std::size_t n, const char* retrait = "    ") {
    for (std::size_t i = 0; i < std::min(n, lignes.size()); ++i) {
        std::string l = lignes[i];
        if (l.size() > 20 && l[4] == '/' && l[19] == ' ') l.erase(0, 20);  // "2026/12/16 09:18:22 "
        if (l.size() > 160) l = l.substr(0, 160) + "…";
        std::printf("%s%s\n", retrait, l.c_str());
    }
    if (lignes.size() > n) std::printf("%s… (%zu de plus)\n", retrait, lignes.size() - n);
}

// ---------------------------------------------------------------- sockets

sockaddr_in adresse(const char* ip, unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A non-blocking TCP connection to 127.0.0.1:`port` from `source`, under
// way; -1 when the system refuses one.
int ouvrir(unsigned short port, const char* source = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The local port chosen at connect, per destination: tens of thousands
    // of short connections from one address do not run out of ports at bind.
    int un = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &un, sizeof un);
    const auto depuis = adresse(source, 0);
    const auto vers = adresse("127.0.0.1", port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&depuis), sizeof depuis) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&vers), sizeof vers) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool connecte(int fd) {
    int e = 0;
    socklen_t n = sizeof e;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &n) == 0 && e == 0;
}

// One HTTP client of a probe, non-blocking: the bytes it sends, and what came back.
struct Client {
    int fd = -1;
    std::string_view envoi;
    std::size_t envoye = 0;
    bool refuse = false;  // the connection took no more bytes (closed or reset)
    std::string debut;  // the first bytes received
    std::optional<double> fin;  // when the server closed or reset it, s from the start

    Client(unsigned short port, std::string_view octets) : fd(ouvrir(port)), envoi(octets) {
        if (fd < 0) fin = 0;
    }
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int statut() const { return debut.rfind("HTTP/1.", 0) == 0 && debut.size() >= 12 ? std::atoi(debut.c_str() + 9) : 0; }
    // A client that was answered stops sending, as the server would read no more.
    bool aEnvoyer() const { return !fin && !refuse && debut.empty() && envoye < envoi.size(); }

    void lire(Horloge::time_point t0) {
        char tampon[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(fd, tampon, sizeof tampon, 0);
            if (n > 0) {
                if (debut.size() < 64)
                    debut.append(tampon, std::min<std::size_t>(static_cast<std::size_t>(n), 64 - debut.size()));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            fin = sec(Horloge::now() - t0);
            return;
        }
    }
    void ecrire() {
        while (envoye < envoi.size()) {
            const std::size_t morceau = std::min<std::size_t>(envoi.size() - envoye, 256 * 1024);
            const ssize_t n = ::send(fd, envoi.data() + envoye, morceau, MSG_NOSIGNAL);
            if (n > 0) {
                envoye += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            refuse = true;
            return;
        }
    }
};

using Clients = std::vector<std::unique_ptr<Client>>;

// Sends what the clients have left and reads what comes back, until
// `limite`, or with `envois`, as soon as none has anything left it can send.
void tourner(Clients& cs, Horloge::time_point t0, Horloge::time_point limite, bool envois) {
    std::vector<pollfd> p;
    std::vector<Client*> qui;
    for (;;) {
        const auto maintenant = Horloge::now();
        if (maintenant >= limite) return;
        p.clear();
        qui.clear();
        bool reste = false;
        for (auto& c : cs) {
            if (c->fin) continue;
            const bool e = c->aEnvoyer();
            reste = reste || e;
            p.push_back({c->fd, static_cast<short>(POLLIN | (e ? POLLOUT : 0)), 0});
            qui.push_back(c.get());
        }
        if (p.empty() || (envois && !reste)) return;
        const auto attente = std::min<long>(100, duration_cast<milliseconds>(limite - maintenant).count() + 1);
        if (::poll(p.data(), p.size(), static_cast<int>(attente)) <= 0) continue;
        for (std::size_t i = 0; i < p.size(); ++i) {
            Client& c = *qui[i];
            if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) c.lire(t0);
            if ((p[i].revents & POLLOUT) && c.aEnvoyer()) c.ecrire();
        }
    }
}

// What became of the clients, as a text: their answers, and those closed
// without one or still open.
struct Bilan {
    int entiers = 0;  // sent all their bytes
    int ouvertes = 0;
    int fermees = 0;  // without an answer
    std::map<int, int> statuts;
    std::vector<double> fins;  // when the answered or closed ones ended

    explicit Bilan(const Clients& cs) {
        for (const auto& c : cs) {
            entiers += c->envoye == c->envoi.size();
            if (c->statut()) {
                ++statuts[c->statut()];
            } else if (c->fin) {
                ++fermees;
            } else if (!c->debut.empty()) {
                ++statuts[0];
            } else {
                ++ouvertes;
            }
            if (c->fin) fins.push_back(*c->fin);
        }
        std::sort(fins.begin(), fins.end());
    }
    std::string texte() const {
        std::string t = "réponses :";
        if (statuts.empty()) t += " aucune";
        for (const auto& [s, n] : statuts) t += " " + std::to_string(n) + " × " + (s ? std::to_string(s) : "illisible");
        t += ", fermées sans réponse " + std::to_string(fermees) + ", encore ouvertes " + std::to_string(ouvertes);
        return t;
    }
};

// ---------------------------------------------------------------- 1. HTTP memory

// Appends short fields ("X-a: b\r\n") to `t` up to `octets` in all, the
// last one's value lengthened to fill what is left.
void remplirDeChamps(std::string& t, std::size_t octets) {
    while (t.size() + 16 <= octets) t += "X-a: b\r\n";
    if (t.size() + 8 <= octets) t += "X-a: " + std::string(octets - t.size() - 7, 'b') + "\r\n";
}

constexpr std::string_view ligneGetSante = "GET /sante HTTP/1.1\r\nHost: 127.0.0.1\r\n";

std::string enteteSansFin(std::size_t octets) {
    std::string t(ligneGetSante);
    remplirDeChamps(t, octets);
    return t;
}

// `octets` of a header in `champs` fields of one length, never ended: the
// most a connection may hold within 64 KiB and 100 fields.
std::string enteteEnChampsLongs(std::size_t octets, std::size_t champs) {
    std::string t(ligneGetSante);
    const std::size_t longueur = (octets - t.size()) / champs;
    for (std::size_t i = 0; i < champs; ++i) t += "X-a: " + std::string(longueur - 7, 'b') + "\r\n";
    return t;
}

void entetesSansFin(const std::string& tabloire, const char* nom, int nombre, std::size_t kio,
                    std::size_t champsLongs = 0) {
    Serveur s(tabloire);
    if (!s.pret()) return;
    const long avant = banc::rssKio(s.pid());
    const std::string entete = champsLongs ? enteteEnChampsLongs(kio * 1000, champsLongs) : enteteSansFin(kio * 1024);
    Clients cs;
    long apres = 0, haut = 0;
    double duree = 0;
    const auto t0 = Horloge::now();
    {
        banc::Pic pic(s.pid());
        for (int i = 0; i < nombre; ++i) cs.push_back(std::make_unique<Client>(s.p.port, entete));
        tourner(cs, t0, t0 + 30s, true);
        duree = sec(Horloge::now() - t0);
        // Late answers, and the server's memory once it has read what it will.
        tourner(cs, t0, Horloge::now() + 1500ms, false);
        apres = banc::rssKio(s.pid());
        for (auto limite = Horloge::now() + 10s; Horloge::now() < limite;) {
            tourner(cs, t0, Horloge::now() + 500ms, false);
            const long r = banc::rssKio(s.pid());
            if (r == apres) break;
            apres = r;
        }
        haut = std::max(pic.arreter(), apres);
    }
    const Bilan i(cs);
    const std::string forme = champsLongs ? fmt::format("{} octets d'en-tête en {} champs", entete.size(), champsLongs + 1)
                                          : fmt::format("{} Kio d'en-tête en champs courts", kio);
    std::printf(
        "%s. %d connexions, chacune %s sans ligne vide : "
        "%d/%d envoyées en entier en %.1f s ; mémoire %s → %s Mio (au plus %s), "
        "%s Kio par connexion, au plus %s (cible ≤ 80 Kio)\n",
        nom, nombre, forme.c_str(), i.entiers, nombre, duree, mio(avant).c_str(), mio(apres).c_str(), mio(haut).c_str(),
        kioPar(avant, apres, nombre).c_str(), kioPar(avant, haut, nombre).c_str());
    std::printf("    %s%s\n", i.texte().c_str(), kio > 64 ? " (cible : 431 passé 64 Kio)" : "");
    cs.clear();
    s.vivant();
}

void enteteComplet(const std::string& tabloire) {
    Serveur s(tabloire);
    if (!s.pret()) return;
    std::string t(ligneGetSante);
    remplirDeChamps(t, 261081 - 2);
    t += "\r\n";
    const auto champs = std::count(t.begin(), t.end(), '\n') - 2;  // less the request line and the blank one
    Clients cs;
    cs.push_back(std::make_unique<Client>(s.p.port, t));
    const auto t0 = Horloge::now();
    tourner(cs, t0, t0 + 10s, true);
    auto& c = *cs.front();
    for (auto limite = Horloge::now() + 5s; Horloge::now() < limite && c.debut.size() < 12 && !c.fin;)
        tourner(cs, t0, Horloge::now() + 50ms, false);
    const std::string resultat = c.statut() ? "statut " + std::to_string(c.statut()) : Bilan(cs).texte();
    std::printf("1c. un en-tête entier de %zu octets en %ld champs sur GET /sante (%zu envoyés) : %s (cible : 431)\n", t.size(),
                static_cast<long>(champs), c.envoye, resultat.c_str());
    cs.clear();
    s.vivant();
}

void corpsSansFin(const std::string& tabloire) {
    constexpr int nombre = 300;
    constexpr std::size_t annonce = 1048576, envoyes = 1048000;
    Serveur s(tabloire);
    if (!s.pret()) return;
    const long avant = banc::rssKio(s.pid());
    std::string requete =
        "POST /etat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(annonce) +
        "\r\n\r\n";
    const std::string debutCorps = R"({"machine":")";
    requete += debutCorps + std::string(envoyes - debutCorps.size(), 'a');
    Clients cs;
    long envoi = 0, haut = 0, fin = 0;
    double duree = 0;
    const auto t0 = Horloge::now();
    {
        banc::Pic pic(s.pid());
        for (int i = 0; i < nombre; ++i) cs.push_back(std::make_unique<Client>(s.p.port, requete));
        tourner(cs, t0, t0 + 45s, true);
        duree = sec(Horloge::now() - t0);
        envoi = banc::rssKio(s.pid());
        tourner(cs, t0, t0 + 65s, false);
        fin = banc::rssKio(s.pid());
        haut = pic.arreter();
    }
    const Bilan i(cs);
    std::printf(
        "1d. %d POST /etat annonçant %zu octets, %zu envoyés puis rien : %d/%d envoyés en entier en %.1f s ; "
        "mémoire %s → %s Mio à la fin des envois, au plus %s Mio (%s Kio par connexion), "
        "%s Mio à 65 s\n",
        nombre, annonce, envoyes, i.entiers, nombre, duree, mio(avant).c_str(), mio(envoi).c_str(), mio(haut).c_str(),
        kioPar(avant, haut, nombre).c_str(), mio(fin).c_str());
    std::printf("    à 65 s : %s (cible : aucune ouverte)", i.texte().c_str());
    if (!i.fins.empty()) std::printf(" ; fins entre %.1f s et %.1f s", i.fins.front(), i.fins.back());
    std::printf("\n");
    cs.clear();
    s.vivant();
}

// ---------------------------------------------------------------- 2, 3. admission

// Connections from one address that hold the machines port's greetings: each
// sends `premiers` (nothing, or the start of a TLS handshake), then stays
// silent, and is opened again as soon as the server closes it, though not
// twice within a second: against a server that turns them away at once, a
// bench that reconnects at its full speed would measure its own load on the
// cores rather than the server's admission.
class Siege {
public:
    Siege(unsigned short port, int nombre, std::string premiers)
        : port_(port),
          nombre_(nombre),
          premiers_(std::move(premiers)),
          fil_([this] { tenir(); }) {}
    ~Siege() { arreter(); }
    Siege(const Siege&) = delete;
    Siege& operator=(const Siege&) = delete;

    void arreter() {
        fini_ = true;
        if (fil_.joinable()) fil_.join();
    }
    long ouvertures() const { return ouvertures_; }
    int tenues() const { return tenues_; }

private:
    void tenir() {
        struct Place {
            int fd = -1;
            bool connectee = false;
            Horloge::time_point ouverte;
        };
        std::vector<Place> places(static_cast<std::size_t>(nombre_));
        std::vector<pollfd> p;
        std::vector<Place*> qui;
        char rebut[4096];
        while (!fini_) {
            p.clear();
            qui.clear();
            int n = 0;
            const auto maintenant = Horloge::now();
            for (auto& pl : places) {
                if (pl.fd < 0) {
                    if (maintenant - pl.ouverte < 1s) continue;
                    pl.fd = ouvrir(port_, hostile);
                    pl.connectee = false;
                    pl.ouverte = maintenant;
                    if (pl.fd < 0) continue;
                    ++ouvertures_;
                }
                n += pl.connectee;
                p.push_back({pl.fd, static_cast<short>(pl.connectee ? POLLIN : POLLOUT), 0});
                qui.push_back(&pl);
            }
            tenues_ = n;
            if (::poll(p.data(), p.size(), 10) <= 0) continue;
            for (std::size_t i = 0; i < p.size(); ++i) {
                Place& pl = *qui[i];
                if (!p[i].revents) continue;
                bool fermer = false;
                if (!pl.connectee) {
                    fermer = !connecte(pl.fd);
                    if (!fermer) {
                        pl.connectee = true;
                        if (!premiers_.empty()) ::send(pl.fd, premiers_.data(), premiers_.size(), MSG_NOSIGNAL);
                    }
                } else {
                    for (;;) {
                        const ssize_t r = ::recv(pl.fd, rebut, sizeof rebut, 0);
                        if (r > 0) continue;
                        fermer = !(r < 0 && (errno == EAGAIN || errno == EINTR));
                        break;
                    }
                }
                if (fermer) {
                    ::close(pl.fd);
                    pl.fd = -1;
                }
            }
        }
        for (auto& pl : places) {
            if (pl.fd >= 0) ::close(pl.fd);
        }
    }

    unsigned short port_;
    int nombre_;
    std::string premiers_;
    std::atomic<bool> fini_{false};
    std::atomic<long> ouvertures_{0};
    std::atomic<int> tenues_{0};
    std::thread fil_;
};

std::filesystem::path configurerAgent(const std::filesystem::path& dossier, unsigned short portMachines,
                                      const std::string& empreinte) {
    const auto chemin = dossier / (empreinte.empty() ? "agent-clair.json" : "agent-tls.json");
    json c{{"ecran", "127.0.0.1:" + std::to_string(portMachines)},
           {"machine", "agent"},
           {"jeton", "jeton-agent"},
           {"root", ::geteuid() == 0},
           {"touches",
            json::array({{{"id", "vrai"}, {"libelle", "Vrai"}, {"genre", "commande"}, {"delai", 5}, {"commande", {"true"}}}})}};
    if (!empreinte.empty()) c["empreinte"] = empreinte;
    std::ofstream(chemin) << c.dump();
    std::filesystem::permissions(chemin, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return chemin;
}

// A real agent started while `siege` holds the port: the time to its welcome.
void admettre(Serveur& s, Siege& siege, const std::string& agent, const std::filesystem::path& config, const char* titre) {
    std::this_thread::sleep_for(1s);  // the siege in place
    const int tenues = siege.tenues();
    s.marquer();
    const auto t0 = Horloge::now();
    Agent a(agent, config);
    const auto accueil = a.p.attendreLigne("machine : accueillie par l'écran", duration_cast<milliseconds>(accueilMaximum));
    const double apres = sec(Horloge::now() - t0);
    siege.arreter();
    std::printf("%s (%d ouvertes au départ de l'agent, %ld ouvertures en tout) : ", titre, tenues, siege.ouvertures());
    if (accueil)
        std::printf("l'agent de 127.0.0.1 accueilli en %.2f s", apres);
    else
        std::printf("l'agent de 127.0.0.1 pas admis en %.0f s", sec(accueilMaximum));
    std::printf(" (cible ≤ 10 s)\n");
    const auto serveur = s.nouvellesApaisees();
    std::printf("    journal du serveur pendant ce temps : %zu ligne(s)\n", serveur.size());
    citer(serveur, 4);
    auto journal = a.p.lignes();
    std::printf("    journal de l'agent : %zu ligne(s)\n", journal.size());
    citer(journal, 12);
}

void silencieuses(const std::string& tabloire, const std::string& agent, const std::filesystem::path& dossier) {
    Serveur s(tabloire, {{"ADRESSE_MACHINES", "127.0.0.1:0"}, {"JETONS_MACHINES", "agent=jeton-agent"}});
    if (!s.pret()) return;
    Siege siege(s.p.portMachines, 8, {});
    admettre(s, siege, agent, configurerAgent(dossier, s.p.portMachines, {}),
             "2. 8 connexions muettes de 127.0.0.2, rouvertes dès leur fermeture (une fois par seconde au plus), port des "
             "machines en clair");
    s.vivant();
}

// A TLS record that announces a ClientHello of 508 bytes, and the first
// bytes of it: the server waits for the rest.
std::string debutClientHello() {
    std::string t = {'\x16', '\x03', '\x01', '\x02', '\x00', '\x01', '\x00', '\x01', '\xfc', '\x03', '\x03'};
    t += std::string(16, '\x5a');  // half of the client's random
    return t;
}

void poigneesInachevees(const std::string& tabloire, const std::string& agent, const std::filesystem::path& dossier,
                        const essai::Certificat& c) {
    Serveur s(tabloire,
              {{"ADRESSE_MACHINES", "127.0.0.1:0"},
               {"JETONS_MACHINES", "agent=jeton-agent"},
               {"CERTIFICAT_MACHINES", c.certificat.string()},
               {"CLE_MACHINES", c.cle.string()}});
    if (!s.pret("machines : TLS seul")) return;
    Siege siege(s.p.portMachines, 500, debutClientHello());
    admettre(s, siege, agent, configurerAgent(dossier, s.p.portMachines, c.empreinte),
             "3. 500 poignées de main TLS de 127.0.0.2 arrêtées dans le ClientHello, rouvertes de même ; "
             "agent épinglé");
    s.vivant();
}

// ---------------------------------------------------------------- 4. log lines per refused connection

void premiersOctets(const std::string& tabloire, const essai::Certificat& c) {
    Serveur s(tabloire,
              {{"ADRESSE_MACHINES", "127.0.0.1:0"},
               {"JETONS_MACHINES", "agent=jeton-agent"},
               {"CERTIFICAT_MACHINES", c.certificat.string()},
               {"CLE_MACHINES", c.cle.string()}});
    if (!s.pret("machines : TLS seul")) return;
    struct EnCours {
        int fd;
        Horloge::time_point depuis;
    };
    std::vector<EnCours> enCours;
    std::vector<pollfd> p;
    long faites = 0, echecs = 0;
    const auto t0 = Horloge::now();
    const auto limite = t0 + 5s;
    while (Horloge::now() < limite) {
        while (enCours.size() < 64) {
            const int fd = ouvrir(s.p.portMachines, hostile);
            if (fd < 0) {
                ++echecs;
                break;
            }
            enCours.push_back({fd, Horloge::now()});
        }
        p.clear();
        for (const auto& e : enCours) p.push_back({e.fd, POLLOUT, 0});
        ::poll(p.data(), p.size(), 10);
        const auto maintenant = Horloge::now();
        for (std::size_t i = p.size(); i-- > 0;) {
            const bool pret = p[i].revents != 0;
            if (!pret && maintenant - enCours[i].depuis < 1s) continue;
            if (pret && connecte(p[i].fd)) {
                // As an HTTP client would, then as a TLS alert.
                const char octet = faites % 2 ? '\x15' : 'G';
                if (::send(p[i].fd, &octet, 1, MSG_NOSIGNAL) == 1)
                    ++faites;
                else
                    ++echecs;
            } else {
                ++echecs;
            }
            ::close(p[i].fd);
            enCours[i] = enCours.back();
            enCours.pop_back();
        }
    }
    const double duree = sec(Horloge::now() - t0);
    for (const auto& e : enCours) ::close(e.fd);
    const auto lignes = s.nouvellesApaisees();
    std::printf(
        "4. connexions de 127.0.0.2 au port TLS, « G » et 0x15 en alternance puis fermées, %.0f s : "
        "%ld faites (%.0f/s, %ld échecs) ; %zu ligne(s) au journal, %.3f par connexion "
        "(cible ≤ 50 lignes pour ~36 000 connexions)\n",
        duree, faites, static_cast<double>(faites) / duree, echecs, lignes.size(),
        faites ? static_cast<double>(lignes.size()) / static_cast<double>(faites) : 0.0);
    citer(lignes, 2);
    if (lignes.size() > 2) citer({lignes.back()}, 1, "    dernière : ");
    s.vivant();
}

// ---------------------------------------------------------------- 5. wrong tokens

enum class Salut { refus, autre, ferme, delai, echec };

// One greeting with a wrong token on a fresh connection from 127.0.0.2,
// blocking, and the first line that answers it.
Salut saluer(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Salut::echec;
    timeval delai{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &delai, sizeof delai);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &delai, sizeof delai);
    int un = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &un, sizeof un);
    const auto depuis = adresse(hostile, 0);
    const auto vers = adresse("127.0.0.1", port);
    Salut resultat = Salut::echec;
    static const std::string bonjour = R"({"type":"bonjour","protocole":1,"machine":"atelier","jeton":"faux"})"
                                       "\n";
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&depuis), sizeof depuis) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&vers), sizeof vers) == 0 &&
        ::send(fd, bonjour.data(), bonjour.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bonjour.size())) {
        std::string ligne;
        char tampon[512];
        for (;;) {
            const ssize_t n = ::recv(fd, tampon, sizeof tampon, 0);
            if (n > 0) {
                ligne.append(tampon, static_cast<std::size_t>(n));
                if (ligne.find('\n') == std::string::npos) continue;
                resultat = ligne.find(R"("refus")") != std::string::npos ? Salut::refus : Salut::autre;
            } else {
                resultat = n == 0 || errno == ECONNRESET ? Salut::ferme : Salut::delai;
            }
            break;
        }
    }
    ::close(fd);
    return resultat;
}

void jetonsFaux(const std::string& tabloire) {
    Serveur s(tabloire, {{"ADRESSE_MACHINES", "127.0.0.1:0"}, {"JETONS_MACHINES", "atelier=bon-jeton"}});
    if (!s.pret()) return;
    essai::Flux flux(s.p.port);
    if (!flux.ouvert()) {
        std::printf("5. GET /flux ne s'ouvre pas\n");
        return;
    }
    while (flux.suivant(300ms)) {}
    std::atomic<bool> fini{false};
    std::atomic<int> reveils{0};
    std::thread lecteur([&] {
        while (!fini) {
            auto b = flux.suivant(50ms);
            if (b && b->rfind("event: etat", 0) == 0) ++reveils;
        }
    });
    std::map<Salut, long> resultats;
    s.marquer();
    const long cpu0 = banc::tempsCPU(s.pid());
    const auto t0 = Horloge::now();
    while (Horloge::now() - t0 < 5s) ++resultats[saluer(s.p.portMachines)];
    const double duree = sec(Horloge::now() - t0);
    const long cpu1 = banc::tempsCPU(s.pid());
    const int reveilsFenetre = reveils;
    std::this_thread::sleep_for(1500ms);  // a coalesced wake-up comes after the last refusal
    fini = true;
    lecteur.join();
    const auto lignes = s.nouvellesApaisees();
    const long refusees =
        std::count_if(lignes.begin(), lignes.end(), [](const std::string& l) { return l.find("refusée") != std::string::npos; });
    long saluts = 0;
    for (const auto& [_, n] : resultats) saluts += n;
    const double cpu = static_cast<double>(cpu1 - cpu0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / duree;
    std::printf(
        "5. « bonjour » au jeton faux pour « atelier », de 127.0.0.2, en boucle, %.1f s : %ld saluts "
        "(%.0f/s ; %ld refus reçus, %ld fermées sans réponse, %ld sans réponse en 2 s, %ld autres, %ld échecs)\n",
        duree, saluts, static_cast<double>(saluts) / duree, resultats[Salut::refus], resultats[Salut::ferme],
        resultats[Salut::delai], resultats[Salut::autre], resultats[Salut::echec]);
    std::printf(
        "    journal : %zu ligne(s), %.0f/s, dont %ld « refusée » (cible : une par minute, adresse et raison, "
        "avec le compte des autres) ; CPU du serveur %.0f %% d'un cœur ; réveils des pages (« event: etat » sur "
        "/flux) %d pendant la boucle, %d avec la seconde et demie qui suit (cible ≤ 1/s)\n",
        lignes.size(), static_cast<double>(lignes.size()) / duree, refusees, 100 * cpu, reveilsFenetre, reveils.load());
    citer(lignes, 2);
    if (lignes.size() > 2) citer({lignes.back()}, 1, "    dernière : ");
    s.vivant();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s build/tabloire build/tabloire-machine\n", argv[0]);
        return 2;
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, interrompu);
    ::signal(SIGPIPE, SIG_IGN);
    banc::leverLimiteDescripteurs();
    const std::string tabloire = argv[1], agent = argv[2];
    const std::vector<std::string> choisies(argv + 3, argv + argc);
    auto sonde = [&](const char* nom) {
        return choisies.empty() || std::find(choisies.begin(), choisies.end(), nom) != choisies.end();
    };
    try {
        if (sonde("1a")) entetesSansFin(tabloire, "1a", 300, 250);
        if (sonde("1b")) entetesSansFin(tabloire, "1b", 200, 32);
        if (sonde("1e")) entetesSansFin(tabloire, "1e", 300, 64, 98);
        if (sonde("1c")) enteteComplet(tabloire);
        if (sonde("1d")) corpsSansFin(tabloire);
        essai::DossierTemporaire dossier;
        const auto certificat = essai::certificat(dossier.chemin(), "ecran");
        if (sonde("2")) silencieuses(tabloire, agent, dossier.chemin());
        if (sonde("3")) poigneesInachevees(tabloire, agent, dossier.chemin(), certificat);
        if (sonde("4")) premiersOctets(tabloire, certificat);
        if (sonde("5")) jetonsFaux(tabloire);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_hostiles : %s\n", e.what());
        return 1;
    }
    return 0;
}
