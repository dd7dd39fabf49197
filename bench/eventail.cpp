// Fan-out benchmark: N open GET /flux streams, P pushes of a realistic 4 KiB
// state at a fixed rhythm. Measures, in one run, the push-to-event latency over
// every stream, a loopback TCP round trip for reference, and the server's
// resident memory idle, with the streams open, and after the pushes.
//
//   bench_eventail build/tabloire [streams=1000] [pushes=200] [interval_ms=100]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "processus.hpp"
#include "ressources.hpp"

using Horloge = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using banc::rssKio;

// The connect runs in blocking mode and O_NONBLOCK is set only afterwards, so the caller receives
// an established connection and has no EINPROGRESS to handle. A failed connect ends the whole
// process with status 1, which is why callers don't test the descriptor.
int connecter(unsigned short port, bool bloquant) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // TCP_NODELAY turns off Nagle's algorithm, so small writes are not held back waiting for an
    // acknowledgement, which would distort millisecond timings.
    int un = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    if (!bloquant) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Loops because send may accept only part of the buffer. False means a send failed, possibly after
// some of the bytes had already gone out.
bool envoyerTout(int fd, const std::string& s) {
    std::size_t fait = 0;
    while (fait < s.size()) {
        ssize_t n = ::send(fd, s.data() + fait, s.size() - fait, MSG_NOSIGNAL);
        if (n <= 0) return false;
        fait += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the blank line that ends the headers, or until the peer closes or an error occurs. A
// recv can go past that line, so the result may also hold the first bytes of the body, and the
// caller must keep them.
std::string lireReponseBloquante(int fd) {
    std::string r;
    char t[8192];
    while (r.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, t, sizeof t, 0);
        if (n <= 0) break;
        r.append(t, static_cast<std::size_t>(n));
    }
    return r;
}

// A realistic push: four windows with their tabs and gauges, about 4 KiB.
std::string etatRealiste(int numero) {
    std::string fenetres;
    const char* projets[] = {"tabloire", "atelier-cnc", "compta-2026", "site-vitrine"};
    for (int i = 0; i < 4; ++i) {
        if (i) fenetres += ",";
        fenetres += R"({"projet":")" + std::string(projets[i]) + R"(","teinte":"#5ac8fa","chemin":"/Users/atelier/src/)" +
                    projets[i] + R"(","branche":"feature/ecran-mural-)" + std::to_string(numero) +
                    R"(","devant":)" + (i == 0 ? "true" : "false") + R"(,"onglets":[)";
        for (int k = 0; k < 5; ++k) {
            if (k) fenetres += ",";
            fenetres += R"({"role":")" + std::string(k % 2 ? "agent" : "terminal") + R"(","occupe":)" +
                        (k % 2 ? "true" : "false") + R"(,"depuis":"il y a )" + std::to_string(k + 1) +
                        R"( min","commande":"cargo test --workspace --all-features -- --nocapture"})";
        }
        fenetres += R"(],"contexte":)" + std::to_string(40 + i) + R"(,"cinq_heures":18,"sept_jours":-1,"cout":1.25,)" +
                    R"("duree":"1 h 10","modele":"opus","effort":"haut","session_vue":"il y a 2 min",)" +
                    R"("tests_rouges":false,"tests_quand":"10:42"})";
    }
    // The padding goes in just before the final brace, so the result stays a valid JSON object.
    // The 10 subtracted is the member's own syntax, 9 characters before the filler and 1 closing
    // quote, which brings the total to exactly 4096. The template must therefore stay either at
    // least 10 bytes short of 4096 or at 4096 and above, otherwise the unsigned subtraction wraps.
    std::string s = R"({"machine":"mac-atelier","fenetres":[)" + fenetres +
                    R"(],"messagerie":{"app":"Messages","non_lus":3,"ouverte":true}})";
    // Pad with an ignored member up to 4 KiB.
    if (s.size() < 4096) s.insert(s.size() - 1, R"(,"note":")" + std::string(4096 - s.size() - 10, 'n') + R"(")");
    return s;
}

struct Centiles {
    double p50, p99, max;
};

// Takes the vector by value because it sorts it, leaving the caller's samples in arrival order. An
// empty set gives zeros.
Centiles centiles(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0};
    std::sort(v.begin(), v.end());
    // Nearest rank, without interpolation: adding 0.5 before truncation rounds the index. With 200
    // samples, p50 reads index 100 and p99 index 197 (0.99 * 199 + 0.5 = 197.51).
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))]; };
    return {at(0.50), at(0.99), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s build/tabloire [flux] [poussees] [intervalle_ms]\n", argv[0]);
        return 2;
    }
    const int nFlux = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int nPoussees = argc > 3 ? std::atoi(argv[3]) : 200;
    const auto intervalle = std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 100);
    ::signal(SIGPIPE, SIG_IGN);
    // Each stream holds one descriptor in this process for the whole run, so this comes before any
    // of them is opened.
    banc::leverLimiteDescripteurs();

    essai::ServeurProcessus serveur(argv[1]);
    if (!serveur.pret()) {
        std::fprintf(stderr, "le serveur n'écoute pas\n");
        return 1;
    }
    const unsigned short port = serveur.port;
    const int pid = serveur.pid();
    // Gives the server time to settle after startup, since this reading is the baseline subtracted
    // from both later ones.
    std::this_thread::sleep_for(300ms);
    long rssRepos = rssKio(pid);

    // The streams.
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    // Three parallel arrays indexed by stream number: the socket, its unparsed bytes, and the
    // arrival time of its last event. That time starts at the clock's epoch, which stands for no
    // event yet.
    std::vector<int> flux(static_cast<std::size_t>(nFlux));
    std::vector<std::string> tampons(static_cast<std::size_t>(nFlux));
    std::vector<Horloge::time_point> dernierEvenement(static_cast<std::size_t>(nFlux));
    // All requests go out before any response is read, so the server has many openings pending at
    // once instead of one at a time.
    for (int i = 0; i < nFlux; ++i) {
        int fd = connecter(port, true);
        envoyerTout(fd, "GET /flux HTTP/1.1\r\nHost: banc\r\nAccept: text/event-stream\r\n\r\n");
        flux[static_cast<std::size_t>(i)] = fd;
    }
    for (int i = 0; i < nFlux; ++i) {
        int fd = flux[static_cast<std::size_t>(i)];
        std::string r = lireReponseBloquante(fd);
        if (r.rfind("HTTP/1.1 200", 0) != 0) {
            std::fprintf(stderr, "flux %d refusé : %s\n", i, r.c_str());
            return 1;
        }
        // Whatever arrived behind the headers is already part of the event stream. Dropping it
        // could lose the start of an event whose remainder comes in a later read.
        tampons[static_cast<std::size_t>(i)] = r.substr(r.find("\r\n\r\n") + 4);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event e{};
        e.events = EPOLLIN;
        // The event carries the stream index rather than the descriptor, so the loop reaches all
        // three arrays directly.
        e.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    std::this_thread::sleep_for(500ms);
    long rssFlux = rssKio(pid);

    // Reference: a loopback TCP round trip to an echo thread, sampled during the run.
    int ecouteEcho = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in ae{};
    ae.sin_family = AF_INET;
    ae.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ecouteEcho, reinterpret_cast<sockaddr*>(&ae), sizeof ae);
    ::listen(ecouteEcho, 1);
    socklen_t lae = sizeof ae;
    ::getsockname(ecouteEcho, reinterpret_cast<sockaddr*>(&ae), &lae);
    // Serves a single connection and returns once the probe closes its end, which is what lets the
    // final join complete.
    std::thread echo([&] {
        int c = ::accept(ecouteEcho, nullptr, nullptr);
        int un = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
        char b[64];
        for (;;) {
            ssize_t n = ::recv(c, b, sizeof b, 0);
            if (n <= 0) break;
            ::send(c, b, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
        ::close(c);
    });
    std::atomic<bool> fini{false};
    std::vector<double> allersRetours;
    // Only this thread touches allersRetours while it runs; main reads the samples after the join,
    // so no lock is needed.
    std::thread sondeRtt([&] {
        int c = connecter(ntohs(ae.sin_port), true);
        char b[16] = "ping";
        while (!fini) {
            auto t0 = Horloge::now();
            ::send(c, b, 8, MSG_NOSIGNAL);
            // TCP may split even 8 bytes, so the round trip counts as finished only when all of
            // them are back.
            std::size_t recu = 0;
            while (recu < 8) {
                ssize_t n = ::recv(c, b, 8 - recu, 0);
                if (n <= 0) break;
                recu += static_cast<std::size_t>(n);
            }
            allersRetours.push_back(std::chrono::duration<double, std::milli>(Horloge::now() - t0).count());
            std::this_thread::sleep_for(10ms);
        }
        ::close(c);
    });

    // The pushes, on one keep-alive connection, read back by the same loop.
    int pousseur = connecter(port, false);
    epoll_event ep0{};
    ep0.events = EPOLLIN;
    // Marks the pushing connection among the stream indexes, so a stream number must never reach
    // this value.
    ep0.data.u32 = 0xFFFFFFFFu;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, pousseur, &ep0);
    std::vector<double> latences;
    // Room for one latency per stream and per push, 200000 with the defaults, so the vector does
    // not normally reallocate and copy in the middle of the timed loop.
    latences.reserve(static_cast<std::size_t>(nFlux) * static_cast<std::size_t>(nPoussees));
    Horloge::time_point derniereEmission{};
    int emises = 0, reponses204 = 0;
    std::string reponses;
    auto prochaine = Horloge::now();
    // Stays at the maximum until the last push has gone, then becomes a deadline 1500 ms later
    // that leaves time for the final events to arrive.
    auto finPrevue = Horloge::time_point::max();
    char tampon[65536];
    const std::string motif = "event: etat\n";
    while (Horloge::now() < finPrevue) {
        auto maintenant = Horloge::now();
        // At most one push per turn, so sockets are read between two pushes even when the schedule
        // is behind.
        if (emises < nPoussees && maintenant >= prochaine) {
            std::string corps = etatRealiste(emises);
            std::string req = "POST /etat HTTP/1.1\r\nHost: banc\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(corps.size()) + "\r\n\r\n" + corps;
            // Taken after the body is built and before the send, so latency includes transmission
            // and server work but not the generation of the JSON.
            derniereEmission = Horloge::now();
            envoyerTout(pousseur, req);
            ++emises;
            // Advances from the planned time, not from the current one, so delays don't
            // accumulate. With 100 ms intervals, a push due at 100 but sent at 130 still leaves
            // the next one due at 200.
            prochaine += intervalle;
            if (emises == nPoussees) finPrevue = Horloge::now() + 1500ms;
        }
        // Truncated to whole milliseconds, so under 1 ms before a push the wait is 0 and the loop
        // polls. Once all pushes are sent, a 50 ms wait keeps the deadline checked.
        auto attente = std::chrono::duration_cast<std::chrono::milliseconds>(prochaine - Horloge::now()).count();
        if (emises == nPoussees) attente = 50;
        epoll_event evs[256];
        int n = ::epoll_wait(ep, evs, 256, static_cast<int>(std::max<long>(0, attente)));
        // One timestamp for the whole batch, so time spent reading the first sockets is not
        // charged to the later ones.
        auto arrivee = Horloge::now();
        for (int k = 0; k < n; ++k) {
            std::uint32_t i = evs[k].data.u32;
            if (i == 0xFFFFFFFFu) {
                ssize_t r;
                while ((r = ::recv(pousseur, tampon, sizeof tampon, 0)) > 0) reponses.append(tampon, static_cast<std::size_t>(r));
                std::size_t p;
                // A status line cut between two reads stays in the buffer and is matched once the
                // rest arrives. The 12 is the length of the searched text.
                while ((p = reponses.find("HTTP/1.1 204")) != std::string::npos) {
                    ++reponses204;
                    reponses.erase(0, p + 12);
                }
                continue;
            }
            int fd = flux[i];
            ssize_t r;
            while ((r = ::recv(fd, tampon, sizeof tampon, 0)) > 0) tampons[i].append(tampon, static_cast<std::size_t>(r));
            std::size_t p;
            while ((p = tampons[i].find(motif)) != std::string::npos) {
                latences.push_back(std::chrono::duration<double, std::milli>(arrivee - derniereEmission).count());
                dernierEvenement[i] = arrivee;
                tampons[i].erase(0, p + motif.size());
            }
            // Runs when no complete marker is left. The 64 bytes kept exceed the 12 of the marker,
            // so one split across reads is still found, while event data cannot pile up in memory.
            if (tampons[i].size() > 4096) tampons[i].erase(0, tampons[i].size() - 64);
        }
    }
    fini = true;
    sondeRtt.join();
    // Read while the streams and the pushing connection are still open, so it compares directly
    // with rssFlux.
    long rssApres = rssKio(pid);

    int servisApres = 0;
    for (int i = 0; i < nFlux; ++i) {
        // A stream that never received an event still has the epoch value and fails this test.
        if (dernierEvenement[static_cast<std::size_t>(i)] >= derniereEmission) ++servisApres;
    }
    Centiles l = centiles(latences);
    Centiles rtt = centiles(allersRetours);
    std::printf("flux ouverts                 : %d\n", nFlux);
    std::printf("poussées (4 Kio, %lld ms)      : %d envoyées, %d réponses 204\n",
                static_cast<long long>(intervalle.count()), emises, reponses204);
    std::printf("événements reçus             : %zu\n", latences.size());
    std::printf("latence poussée → événement  : p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", l.p50, l.p99, l.max);
    std::printf("aller-retour TCP de référence: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu mesures)\n", rtt.p50,
                rtt.p99, rtt.max, allersRetours.size());
    std::printf("flux servis après la dernière poussée : %d / %d\n", servisApres, nFlux);
    std::printf("mémoire résidente : au repos %ld Kio, %d flux ouverts %ld Kio, après les poussées %ld Kio\n",
                rssRepos, nFlux, rssFlux, rssApres);
    std::printf("par flux ouvert   : %.1f Kio (à l'ouverture), %.1f Kio (après les poussées)\n",
                static_cast<double>(rssFlux - rssRepos) / nFlux, static_cast<double>(rssApres - rssRepos) / nFlux);

    for (int fd : flux) ::close(fd);
    ::close(pousseur);
    ::shutdown(ecouteEcho, SHUT_RDWR);
    ::close(ecouteEcho);
    echo.join();
    serveur.processus.arreter();
    // Success requires every stream to have received an event since the last push began; the
    // latency figures don't affect the exit status.
    return servisApres == nFlux ? 0 : 1;
}
