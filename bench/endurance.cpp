// Soak of the real server: 1,000 open event streams and 100 connected
// machines (three keys each) for 10 minutes, while a workstation pushes a
// changing state every 500 ms (with its token) and a key is pressed every
// second (the fake machine answers "pris" at once, "fait" 100 ms later).
// Fails (status 1) unless:
//  - every push reaches every stream: an "etat" event arrives on each stream
//    within 2 s of the push being sent. Events carry no content (the page
//    reads the view on each one), so the content is checked on the view:
//  - every GET /api/vue asked after a push was answered (204) holds that
//    push or a later one;
//  - the last push, sent after 8 s without any change (no press, no push, so
//    no other event can stand for it), reaches every stream within 2 s, and
//    the view then holds it;
//  - every press shows "fait" in GET /api/vue within 5 s;
//  - no machine is cut and the server still runs;
//  - resident memory and open descriptors of the server, sampled every 10 s,
//    do not trend after the first minute: least-squares slope at most
//    5 MiB per hour (judged on 5 minutes or more: shorter windows turn the
//    allocator's noise into large slopes), and a fitted rise below 2
//    descriptors over the window (the load is constant: one socket more
//    than noise is one never closed).
// Presses fall 250 ms after a push and their wake-ups within 150 ms of it,
// so that the event of a press is not taken for that of the next push.
//
//   bench_endurance build/tabloire [seconds=600] [streams=1000] [machines=100]
//   (ENDURANCE_S in bench/lancer)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_http.hpp"
#include "fausse_meteo.hpp"
#include "faux_ma.hpp"
#include "machine_essai.hpp"
#include "processus.hpp"
#include "ressources.hpp"

using Horloge = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The main loop adds this to a fixed schedule, and every second push arms a press, hence two
// pushes and one press per second.
constexpr auto periodePoussee = 500ms;
constexpr auto decalageAppui = 250ms;  // after a push
constexpr auto delaiFait = 100ms;      // from "pris" to "fait"
// Used twice: an event later than this after its push counts as missed, and once the pushes stop
// the streams are read for this long so that the last ones get their full allowance.
constexpr auto borneEvenement = 2s;
constexpr auto borneAppui = 5s;
// Must outlast everything a press can still wake, so that the event after the final push can only
// be that push's.
constexpr auto calme = 8s;
constexpr auto echantillonnage = 10s;
// Samples taken earlier than this are left out of the trend: the machines and streams connecting
// make memory and descriptors climb.
constexpr double echauffementS = 60;
constexpr double penteRSSMax = 5 * 1024;  // KiB per hour
// Measured after the warm-up, so the memory slope is judged only on runs of about six minutes or
// more.
constexpr double fenetreJugeeS = 300;
// Given to the server as JETON_ETAT and sent back as the Bearer token of each push; the two must
// stay equal.
constexpr const char* jeton = "jeton-endurance";

double ms(Horloge::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double s(Horloge::duration d) { return std::chrono::duration<double>(d).count(); }

// Opens a blocking connection to the server on loopback. A refused connection ends the whole
// program with status 1, so callers don't test the result.
int connecter(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Nagle's algorithm is turned off: it could hold a small request back until earlier data is
    // acknowledged, and that wait would be counted as server latency.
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
    return fd;
}

// Sends the whole text through partial writes, on blocking and non-blocking sockets alike: when
// the send buffer is full it waits up to a second for room and tries again. Returns false on any
// other error, with part of the text possibly gone.
bool envoyerTout(int fd, const std::string& t) {
    std::size_t fait = 0;
    while (fait < t.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
        ssize_t n = ::send(fd, t.data() + fait, t.size() - fait, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) return false;
        fait += static_cast<std::size_t>(n);
    }
    return true;
}

// Push k: a workstation with three windows, its number in the name and in a branch.
std::string etat(long k) {
    // Consecutive pushes differ, so each is a real change of state. For k = 241 the branch is
    // "poussee-241", "occupe" is false, the three "contexte" are 41, 42 and 43, and "duree" is "2
    // min" (241 / 120, at 120 pushes a minute).
    json fenetres = json::array();
    for (int i = 0; i < 3; ++i) {
        fenetres.push_back({{"projet", "projet-" + std::to_string(i)},
                            {"teinte", "#5ac8fa"},
                            {"branche", "poussee-" + std::to_string(k)},
                            {"devant", i == 0},
                            {"onglets", json::array({{{"role", "agent"}, {"occupe", k % 2 == 0}, {"depuis", "2 min"}}})},
                            {"contexte", (k + i) % 100},
                            {"cinq_heures", 18},
                            {"sept_jours", -1},
                            {"cout", 1.25},
                            {"duree", std::to_string(k / 120) + " min"}});
    }
    // The number travels in the machine's name, where numeroDeLaVue reads it back; the "poste-"
    // prefix must be the same in both.
    return json{{"machine", "poste-" + std::to_string(k)}, {"fenetres", fenetres}}.dump();
}

// The push number a view holds; -1 without one.
long numeroDeLaVue(const json& v) {
    // -1 is below every push number, which start at 0, and equals the initial dernier204, so a
    // view read before the first push is not counted as stale.
    if (!v.contains("etat") || !v["etat"].is_object()) return -1;
    std::string m = v["etat"].value("machine", "");
    if (!m.starts_with("poste-")) return -1;
    // Skips the six characters of "poste-": "poste-241" gives 241.
    return std::atol(m.c_str() + 6);
}

// One sample of the server process. The field to study is chosen by a member pointer, so rss and
// fds share the type long.
struct Mesure {
    double t;  // seconds since the start
    long rss;  // KiB
    long fds;
};

// debut, fin and max are raw samples taken after the warm-up, while parHeure and hausse come from
// the fitted line. All stay at zero when no sample is late enough, which passes every check.
struct Tendance {
    long debut = 0, fin = 0, max = 0;
    double parHeure = 0;
    double hausse = 0;  // fitted, over the window
};

// Fits a line through one field of the samples, the field being given as a member pointer so that
// memory and descriptors go through the same computation.
Tendance tendance(const std::vector<Mesure>& m, long Mesure::*champ) {
    Tendance t;
    std::vector<std::pair<double, double>> points;
    for (const auto& x : m) {
        if (x.t < echauffementS) continue;
        points.emplace_back(x.t, static_cast<double>(x.*champ));
        t.max = std::max(t.max, x.*champ);
    }
    // A run shorter than the warm-up leaves nothing to fit, and front() and back() below need at
    // least one point.
    if (points.empty()) return t;
    t.debut = static_cast<long>(points.front().second);
    t.fin = static_cast<long>(points.back().second);
    double p = banc::pente(points);
    // Times are in seconds, so the slope is per second. A descriptor slope of 0.004 gives 14.4 per
    // hour and, over a window of 540 s, a fitted rise of 2.16, above the limit of 2.
    t.parHeure = p * 3600;
    t.hausse = p * (points.back().first - points.front().first);
    return t;
}

// The fake machines, served by one thread: each answers "appui" with "pris"
// at once and "fait" 100 ms later, and sends a heartbeat every 15 s as the
// agent does (the server cuts a machine silent for 45 s).
class Atelier {
public:
    // Admits the machines one after the other on the caller's thread, each announcing its three
    // keys, and exits the program if one is refused. The names and tokens ("m7" with "t7") must
    // match the JETONS_MACHINES list built in main.
    Atelier(unsigned short port, int n) {
        for (int i = 0; i < n; ++i) {
            Fiche f;
            f.m = std::make_unique<essai::MachineEssai>(port);
            auto r = f.m->bonjour("m" + std::to_string(i), "t" + std::to_string(i));
            if (!r || (*r)["type"] != "bienvenue") {
                std::fprintf(stderr, "machine m%d refusée\n", i);
                std::exit(1);
            }
            // The keys are k0, k1 and k2, the names the press thread uses when it picks a key.
            json touches = json::array();
            for (int k = 0; k < 3; ++k) touches.push_back(essai::touche("k" + std::to_string(k), "Touche " + std::to_string(k)));
            f.m->envoyer(json{{"type", "touches"}, {"touches", touches}});
            // Staggered heartbeats.
            f.battement = Horloge::now() + std::chrono::milliseconds(15000 * i / n);
            fiches_.push_back(std::move(f));
        }
        // Started last: servir sizes its poll array from fiches_ and uses the records without a
        // lock, so the vector must not change from here on.
        fil_ = std::thread([this] { servir(); });
    }
    ~Atelier() { arreter(); }
    // Before the server stops: its closing then is no cut.
    void arreter() {
        // Seen by servir at its next turn, at most about 10 ms of polling later. A second call,
        // such as the destructor's after an explicit stop, finds nothing to join.
        fin_ = true;
        if (fil_.joinable()) fil_.join();
    }
    int coupees() const { return coupees_; }
    long appuisRecus() const { return appuis_; }

private:
    // State of one fake machine. After the constructor only the servir thread touches it.
    struct Fiche {
        std::unique_ptr<essai::MachineEssai> m;
        // Bytes received that do not yet end in a newline: the start of a message whose rest is
        // still to come.
        std::string tampon;
        // Next heartbeat due. Machine i of n starts 15 s × i / n after its admission, so of 100
        // machines number 50 first sends after 7.5 s and the server does not get them all in one
        // burst.
        Horloge::time_point battement;
        // Set once and never cleared: the machine is skipped from then on, so a cut is counted a
        // single time.
        bool coupee = false;
        // Every report waits the same delay and is queued in the order of arrival, so the front is
        // the earliest due and no sorting is needed.
        std::deque<std::pair<Horloge::time_point, std::uint64_t>> faits;  // due "fait" reports
    };

    // One turn polls all the machines, then for each one answers the presses read, sends the
    // "fait" reports that are due and sends its heartbeat if its time has come.
    void servir() {
        std::vector<pollfd> p(fiches_.size());
        while (!fin_) {
            // p and fiches_ share their indexes. The 10 ms timeout is what lets due reports,
            // heartbeats and the stop flag be handled when no machine receives anything; it also
            // sets how late a "fait" may leave, about 110 ms after the press is read.
            for (std::size_t i = 0; i < fiches_.size(); ++i) p[i] = {fiches_[i].m->connexion().descripteur(), POLLIN, 0};
            ::poll(p.data(), p.size(), 10);
            auto maintenant = Horloge::now();
            for (std::size_t i = 0; i < fiches_.size(); ++i) {
                Fiche& f = fiches_[i];
                if (f.coupee) continue;
                if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    bool fin = false;
                    f.tampon += f.m->connexion().lire(0ms, &fin);
                    std::size_t l;
                    // One read may bring several messages or a piece of one: complete lines are
                    // consumed, the rest stays in tampon for the next read.
                    while ((l = f.tampon.find('\n')) != std::string::npos) {
                        // Parsing without exceptions yields a discarded value on bad input, which
                        // is not an object, so such a line is dropped like any message other than
                        // "appui".
                        json msg = json::parse(f.tampon.substr(0, l), nullptr, false);
                        f.tampon.erase(0, l + 1);
                        if (msg.is_object() && msg.value("type", "") == "appui") {
                            ++appuis_;
                            // Both reports must quote this number: it tells the server which press
                            // they are about.
                            auto n = msg["numero"].get<std::uint64_t>();
                            f.m->envoyer(json{{"type", "compte_rendu"}, {"numero", n}, {"issue", "pris"}});
                            f.faits.emplace_back(maintenant + delaiFait, n);
                        }
                    }
                    // Looked at after the lines are parsed, so that a press which arrived just
                    // before the closing is still counted.
                    if (fin) {
                        f.coupee = true;
                        ++coupees_;
                        std::fprintf(stderr, "machine %zu coupée par l'écran\n", i);
                        continue;
                    }
                }
                while (!f.faits.empty() && f.faits.front().first <= maintenant) {
                    f.m->envoyer(json{{"type", "compte_rendu"}, {"numero", f.faits.front().second}, {"issue", "fait"}});
                    f.faits.pop_front();
                }
                // The next time is computed from the due time and not from now, which keeps the
                // interval at 15 s on average and preserves the stagger between machines.
                if (maintenant >= f.battement) {
                    f.m->envoyer(json{{"type", "battement"}});
                    f.battement += 15s;
                }
            }
        }
    }

    std::vector<Fiche> fiches_;
    // Assigned in the constructor's body, hence after the atomics declared below are initialised;
    // starting the thread in the initialiser list would let it read them too early.
    std::thread fil_;
    std::atomic<bool> fin_{false};
    // Atomic because main reads the counters while the thread is still running.
    std::atomic<int> coupees_{0};
    std::atomic<long> appuis_{0};
};

}  // namespace

// Main starts the fake sources, then the server, the machines and the streams, and only then the
// load. From there two threads work: this one pushes and reads the streams, the other presses keys
// and reads views. They meet through four atomics: dernier204, prochainAppui, arreterAppuis and
// appuisFinis.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s build/tabloire [secondes=600] [flux=1000] [machines=100]\n", argv[0]);
        return 2;
    }
    const double duree = argc > 2 ? std::atof(argv[2]) : 600;
    const int nFlux = argc > 3 ? std::atoi(argv[3]) : 1000;
    // At least one machine is needed: a press picks its target modulo this number.
    const int nMachines = argc > 4 ? std::atoi(argv[4]) : 100;
    ::signal(SIGPIPE, SIG_IGN);
    // At the defaults this process alone holds more than 1,100 sockets, above the usual soft limit
    // of 1,024 descriptors. The server gets its own limit at launch.
    banc::leverLimiteDescripteurs();

    // The sources the view reads: music on every view, weather cached.
    essai::FauxMA ma;
    // The fake sources are declared before the server because their addresses go into its
    // environment, and so that they are destroyed after it.
    ma.lecteurs(json::array({essai::lecteur("salon", "Salon", "playing")}));
    essai::FausseMeteo meteo;

    std::string jetons;
    // Gives "m0=t0;m1=t1;…", the same pairs that Atelier presents.
    for (int i = 0; i < nMachines; ++i) jetons += "m" + std::to_string(i) + "=t" + std::to_string(i) + ";";
    // Port 0 lets the system choose a free port for the machines; the one obtained is read back
    // from portMachines.
    essai::ServeurProcessus serveur(argv[1],
                                    {{"ADRESSE_MACHINES", "127.0.0.1:0"},
                                     {"JETONS_MACHINES", jetons},
                                     {"JETON_ETAT", jeton},
                                     {"MUSIC_ASSISTANT", ma.base()},
                                     {"MUSIC_ASSISTANT_JETON", "jeton"},
                                     {"METEO_PREVISIONS", meteo.base()},
                                     {"METEO_GEOCODAGE", meteo.base()}},
                                    65536u);  // the unit's LimitNOFILE
    if (!serveur.pret()) {
        std::fprintf(stderr, "le serveur n'écoute pas\n");
        return 1;
    }
    const unsigned short port = serveur.port;
    const unsigned short portMachines = serveur.portMachines;
    const int pid = serveur.pid();
    // Origin of the samples' times and of the run's end, so connecting the machines and streams is
    // taken out of the requested duration.
    const auto debut = Horloge::now();
    std::vector<Mesure> mesures;
    auto echantillonner = [&] {
        mesures.push_back({s(Horloge::now() - debut), banc::rssKio(pid), banc::descripteurs(pid)});
    };
    // The server before any load, printed as the figure at launch. It falls within the warm-up and
    // so stays out of the trend.
    echantillonner();

    Atelier atelier(portMachines, nMachines);
    {
        // The machines send their keys without waiting for an answer, so the view is asked again,
        // up to 200 times 100 ms apart, until each one is reachable and shows its keys. Pressing
        // earlier could be refused and fail the run for nothing.
        bool pret = false;
        for (int i = 0; i < 200 && !pret; ++i) {
            auto r = essai::requete(port, "GET", "/api/vue");
            if (r && r->statut == 200) {
                auto v = json::parse(r->corps, nullptr, false);
                std::size_t n = 0;
                if (v.contains("machines")) {
                    for (auto& m : v["machines"]) n += m["Joignable"] == true && m["Touches"].is_array() ? 1u : 0u;
                }
                pret = n == static_cast<std::size_t>(nMachines);
            }
            if (!pret) std::this_thread::sleep_for(100ms);
        }
        if (!pret) {
            std::fprintf(stderr, "les machines ne paraissent pas toutes dans la vue\n");
            return 1;
        }
    }

    // The streams, read by this thread.
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    // The index of a stream is the same in flux, tampons, attendue and evenementFinal, and is what
    // epoll returns in data.u32.
    std::vector<int> flux(static_cast<std::size_t>(nFlux));
    std::vector<std::string> tampons(flux.size());
    // All the requests are sent before any answer is read, so the server handles the openings
    // together and this loop does not wait for each in turn.
    for (auto& fd : flux) {
        fd = connecter(port);
        envoyerTout(fd, "GET /flux HTTP/1.1\r\nHost: banc\r\nAccept: text/event-stream\r\n\r\n");
    }
    for (std::size_t i = 0; i < flux.size(); ++i) {
        std::string r;
        char t[4096];
        // The socket is still blocking here. A connection closed early leaves an incomplete
        // header, which fails the status test below.
        while (r.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(flux[i], t, sizeof t, 0);
            if (n <= 0) break;
            r.append(t, static_cast<std::size_t>(n));
        }
        if (!r.starts_with("HTTP/1.1 200")) {
            std::fprintf(stderr, "flux %zu refusé : %s\n", i, r.c_str());
            return 1;
        }
        // The read may have gone past the header into the first events; those bytes are kept, or
        // an event cut in two there would be lost.
        tampons[i] = r.substr(r.find("\r\n\r\n") + 4);
        ::fcntl(flux[i], F_SETFL, ::fcntl(flux[i], F_GETFL) | O_NONBLOCK);
        // The socket was just made non-blocking because tourner reads each one until nothing is
        // left; on a blocking socket that last read would freeze the whole loop.
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, flux[i], &e);
    }

    // Presses and views, on a thread of their own.
    std::atomic<long> dernier204{-1};
    // Lets main keep reading the streams while the last presses finish, where a direct join would
    // leave events waiting and their arrival times wrong.
    std::atomic<bool> appuisFinis{false};
    std::atomic<bool> arreterAppuis{false};
    // Due time of the next press in clock ticks, 0 for none. Main stores it and the press thread
    // takes it by putting 0 back.
    std::atomic<Horloge::time_point::rep> prochainAppui{0};
    // Once the thread has ended, each press counted in appuis is in exactly one place:
    // appuisFaits, appuisRefuses or sansIssue.
    long appuis = 0, appuisFaits = 0, appuisRefuses = 0, vues = 0, vuesPerimees = 0, vuesEchouees = 0;
    std::vector<std::string> sansIssue;
    std::vector<double> delaisFait;
    std::thread appuyeur([&] {
        // A press the server accepted whose outcome has not been seen yet. t0 is taken before the
        // POST, and vu keeps the last state the view showed, for the report of a failure.
        struct EnAttente {
            long n;
            std::string machine, touche;
            Horloge::time_point t0;
            std::string vu;
        };
        std::deque<EnAttente> attente;
        // Presses and views each have a kept-open connection, on which one answer is read before
        // the next request is sent.
        auto post = std::make_unique<essai::Connexion>(port);
        auto lecture = std::make_unique<essai::Connexion>(port);
        const std::string entete = "application/json";
        auto prochaineVue = Horloge::now();
        // Once told to stop, the thread makes no new press but goes on reading views until the
        // waiting ones are settled.
        while (!(arreterAppuis && attente.empty())) {
            auto maintenant = Horloge::now();
            // The exchange succeeds only if the due time is still the one read here, so a newer
            // one stored by main in between is not wiped out; it is taken on a later turn.
            auto du = prochainAppui.load();
            if (!arreterAppuis && du != 0 && maintenant >= Horloge::time_point(Horloge::duration(du)) &&
                prochainAppui.compare_exchange_strong(du, 0)) {
                // Goes through all machines before changing key: with 100 machines, press 99 is
                // m99/k0, press 100 is m0/k1 and press 250 is m50/k2. The same key comes back
                // after 300 presses, so an old "fait" is not mistaken for the new one.
                EnAttente a{appuis, "m" + std::to_string(appuis % nMachines),
                            "k" + std::to_string((appuis / nMachines) % 3), maintenant, {}};
                ++appuis;
                json corps{{"machine", a.machine}, {"touche", a.touche}};
                post->envoyer(essai::texteRequete("POST", "/touche", corps.dump(), {{"Content-Type", entete}}, false));
                auto r = post->lireReponse(5000ms);
                if (!r || r->statut != 202) {
                    ++appuisRefuses;
                    std::fprintf(stderr, "appui %ld refusé : %d %s\n", a.n, r ? r->statut : 0, r ? r->corps.c_str() : "");
                    // After a timeout the answer may still arrive on the old connection, where it
                    // would be read as the next press's.
                    if (!r) post = std::make_unique<essai::Connexion>(port);
                } else {
                    attente.push_back(std::move(a));
                }
            }
            if (maintenant >= prochaineVue) {
                // A "fait" shows for about 2 s, so a view every 200 ms or so has several chances
                // to catch it.
                prochaineVue = maintenant + 200ms;
                // Read before the request is sent: only pushes already answered by then must be in
                // the view. Reading it afterwards would call a view stale for a push accepted
                // while the view was on its way.
                long requis = dernier204.load();
                lecture->envoyer(essai::texteRequete("GET", "/api/vue", {}, {}, false));
                auto r = lecture->lireReponse(10000ms);
                auto recue = Horloge::now();
                ++vues;
                // A missing answer, another status or unreadable JSON all end up as something
                // other than an object, and count as one failed view.
                json v = r && r->statut == 200 ? json::parse(r->corps, nullptr, false) : json();
                if (!v.is_object()) {
                    ++vuesEchouees;
                    lecture = std::make_unique<essai::Connexion>(port);
                    continue;
                }
                // With push 41 answered before the request, a view holding 40 is stale, while 41
                // or 42 is right.
                if (numeroDeLaVue(v) < requis) {
                    ++vuesPerimees;
                    std::fprintf(stderr, "vue demandée après la poussée %ld : elle tient la %ld\n", requis, numeroDeLaVue(v));
                }
                for (auto it = attente.begin(); it != attente.end();) {
                    // Stays empty when the view lacks the machine, the key or an outcome; the
                    // press then goes on waiting until its bound.
                    std::string retour;
                    for (auto& m : v["machines"]) {
                        if (m["Nom"] != it->machine || !m["Touches"].is_array()) continue;
                        for (auto& t : m["Touches"]) {
                            if (t["ID"] == it->touche) retour = t.value("Retour", "");
                        }
                    }
                    if (!retour.empty()) it->vu = retour;
                    if (retour == "fait") {
                        ++appuisFaits;
                        // Measured when the view was received, so it includes the wait for the
                        // next view on top of the machine's 100 ms.
                        delaisFait.push_back(ms(recue - it->t0));
                        it = attente.erase(it);
                    } else if (retour == "echoue" || retour == "sans-nouvelles" || recue - it->t0 > borneAppui) {
                        // A reported failure ends the press at once, anything else only after
                        // borneAppui; the text names the last state seen, or "rien" if there was
                        // none.
                        sansIssue.push_back("appui " + std::to_string(it->n) + " (" + it->machine + "/" + it->touche +
                                            ") : " + (it->vu.empty() ? "rien" : it->vu));
                        it = attente.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        appuisFinis = true;
    });

    // Pushes and streams, on this thread.
    int pousseur = connecter(port);
    ::fcntl(pousseur, F_SETFL, ::fcntl(pousseur, F_GETFL) | O_NONBLOCK);
    {
        epoll_event e{};
        e.events = EPOLLIN;
        // Marks the push connection in the epoll results; stream indexes start at 0 and stay far
        // below it.
        e.data.u32 = 0xFFFFFFFFu;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, pousseur, &e);
    }
    // Send time of each push, at the index equal to its number.
    std::vector<Horloge::time_point> envois;
    std::vector<std::size_t> attendue(flux.size(), 0);  // each stream's first push without its event
    std::vector<float> latences;
    // Two pushes per second and a margin: 1,000 streams over 600 s reserve 1,210,000 values, so
    // that growing the vector does not stall the thread that takes the arrival times.
    latences.reserve(static_cast<std::size_t>(nFlux) * static_cast<std::size_t>(duree * 2 + 10));
    long manques = 0, reponses204 = 0, autresReponses = 0;
    std::string reponses;
    const std::string motif = "event: etat\n";
    // A default time point means that no event has come since the final push.
    std::vector<Horloge::time_point> evenementFinal(flux.size());
    Horloge::time_point envoiFinal{};
    bool finalEnvoye = false;
    char tampon[65536];

    // An event says only that something changed, so one arriving at t stands for every push sent
    // before t and not yet counted on this stream. If pushes left at 3.5 s and 4.0 s and the next
    // event comes at 4.01 s, the latencies are 510 ms and 10 ms; at 5.9 s the first is missed and
    // the second counts. Further events with no new push add nothing.
    auto compter = [&](std::size_t i, Horloge::time_point t) {
        std::size_t& k = attendue[i];
        while (k < envois.size() && envois[k] < t) {
            if (t - envois[k] <= borneEvenement) {
                latences.push_back(static_cast<float>(ms(t - envois[k])));
            } else {
                ++manques;
            }
            ++k;
        }
        // Only the first event after the final push is kept.
        if (finalEnvoye && t > envoiFinal && evenementFinal[i] == Horloge::time_point{}) evenementFinal[i] = t;
    };
    // Reads the streams and the push answers until the given time. Main waits through this
    // function and never by sleeping, because an event is dated when it is read here.
    auto tourner = [&](Horloge::time_point jusque) {
        for (;;) {
            auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(jusque - Horloge::now()).count();
            if (reste <= 0) return;
            epoll_event evs[256];
            int n = ::epoll_wait(ep, evs, 256, static_cast<int>(std::min<long>(reste, 50)));
            // Taken once, before the batch is handled, so that the time spent parsing up to 256
            // sockets is not added to the latencies.
            auto arrivee = Horloge::now();
            for (int k = 0; k < n; ++k) {
                std::uint32_t i = evs[k].data.u32;
                if (i == 0xFFFFFFFFu) {
                    ssize_t r;
                    while ((r = ::recv(pousseur, tampon, sizeof tampon, 0)) > 0) reponses.append(tampon, static_cast<std::size_t>(r));
                    std::size_t p;
                    while ((p = reponses.find("HTTP/1.1 ")) != std::string::npos) {
                        // A status line cut before the end of its code is left in place until the
                        // next read: 9 characters of "HTTP/1.1 " and 3 of status.
                        if (reponses.size() < p + 12) break;
                        if (reponses.compare(p + 9, 3, "204") == 0) {
                            // Pushes share one connection, where answers come in the order of the
                            // requests, so the n-th 204 counted from 0 is for push n. Any other
                            // status would shift the count, but it fails the run anyway.
                            dernier204 = reponses204++;
                        } else {
                            ++autresReponses;
                            std::fprintf(stderr, "POST /etat : %s\n", reponses.substr(p, 40).c_str());
                        }
                        reponses.erase(0, p + 12);
                    }
                    continue;
                }
                ssize_t r;
                while ((r = ::recv(flux[i], tampon, sizeof tampon, 0)) > 0) tampons[i].append(tampon, static_cast<std::size_t>(r));
                std::size_t p;
                while ((p = tampons[i].find(motif)) != std::string::npos) {
                    compter(i, arrivee);
                    tampons[i].erase(0, p + motif.size());
                }
                // Caps the memory held for text that is no "etat" event. The 64 bytes kept exceed
                // the 12 of the pattern, so one split between two reads is still found.
                if (tampons[i].size() > 4096) tampons[i].erase(0, tampons[i].size() - 64);
            }
        }
    };
    // Sends push k without waiting for its answer, which tourner picks up later. The time returned
    // is taken after the body is built and before the first byte leaves, so latency covers the
    // sending too.
    auto pousser = [&](long k) {
        std::string corps = etat(k);
        std::string req = "POST /etat HTTP/1.1\r\nHost: banc\r\nAuthorization: Bearer " + std::string(jeton) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(corps.size()) +
                          "\r\n\r\n" + corps;
        auto t = Horloge::now();
        envoyerTout(pousseur, req);
        return t;
    };

    std::printf("endurance : %d flux, %d machines × 3 touches, %.0f s, une poussée toutes les 500 ms, un appui par seconde\n",
                nFlux, nMachines, duree);
    std::fflush(stdout);
    const auto fin = debut + std::chrono::milliseconds(static_cast<long>(duree * 1000));
    auto prochaineMesure = debut + echantillonnage;
    // The schedule is absolute: a late turn shortens the next wait and does not delay all the
    // pushes that follow.
    auto prochaine = Horloge::now();
    long minute = 0;
    while (prochaine < fin) {
        // The size before the insertion is the new push's number, which keeps numbers and indexes
        // equal.
        envois.push_back(pousser(static_cast<long>(envois.size())));
        // The size is odd after pushes 0, 2, 4 and so on: one press for every two pushes.
        if (envois.size() % 2 == 1) {
            prochainAppui = (envois.back() + decalageAppui).time_since_epoch().count();
        }
        prochaine += periodePoussee;
        tourner(prochaine);
        // Checked between two pushes, so a sample may be up to about half a second late; each
        // keeps its real time for the fit.
        if (Horloge::now() >= prochaineMesure) {
            echantillonner();
            prochaineMesure += echantillonnage;
            if (static_cast<long>(mesures.back().t / 60) > minute) {
                minute = static_cast<long>(mesures.back().t / 60);
                std::printf("  %3ld min : RSS %ld Kio, %ld descripteurs, %zu poussées, %ld appuis\n", minute,
                            mesures.back().rss, mesures.back().fds, envois.size(), appuis);
                std::fflush(stdout);
            }
        }
    }
    // The last pushes' events, then quiet: presses end and their last
    // wake-up (a "fait" stops showing 2 s later) passes.
    arreterAppuis = true;
    tourner(Horloge::now() + borneEvenement);
    while (!appuisFinis) tourner(Horloge::now() + 100ms);
    tourner(Horloge::now() + calme);
    // The thread has already raised appuisFinis, so this returns at once; its counters and lists
    // can then be read for the report.
    appuyeur.join();

    // The last push.
    const long numeroFinal = static_cast<long>(envois.size());
    finalEnvoye = true;
    envoiFinal = pousser(numeroFinal);
    envois.push_back(envoiFinal);
    // The extra 500 ms lets a slightly late event be recorded as late; the test below still
    // refuses it.
    tourner(envoiFinal + borneEvenement + 500ms);
    long finalRecus = 0;
    std::vector<double> latencesFinales;
    for (auto t : evenementFinal) {
        if (t != Horloge::time_point{} && t - envoiFinal <= borneEvenement) {
            ++finalRecus;
            latencesFinales.push_back(ms(t - envoiFinal));
        }
    }
    // Adds the pushes no event followed. With 1,201 sent and attendue at 1,200, that stream missed
    // one; late ones were already counted by compter.
    for (std::size_t i = 0; i < flux.size(); ++i) manques += static_cast<long>(envois.size() - attendue[i]);
    long vueFinale = -1;
    if (auto r = essai::requete(port, "GET", "/api/vue", {}, {}, 10000ms); r && r->statut == 200) {
        vueFinale = numeroDeLaVue(json::parse(r->corps, nullptr, false));
    }
    // Apart from the trend: the load is no longer the soak's.
    const Mesure apresCalme{s(Horloge::now() - debut), banc::rssKio(pid), banc::descripteurs(pid)};
    // Asked before the server is told to stop, after which the answer would mean nothing.
    const bool vivant = !serveur.processus.attendreFin(10ms);

    // Figures.
    std::sort(latences.begin(), latences.end());
    // Takes the value at rank q × n in the sorted list, capped to the last one: for 200 values the
    // median is index 100. An empty list gives 0.
    auto centile = [&](double q) {
        return latences.empty() ? 0.0 : static_cast<double>(latences[std::min(latences.size() - 1, static_cast<std::size_t>(q * static_cast<double>(latences.size())))]);
    };
    std::sort(delaisFait.begin(), delaisFait.end());
    auto centileFait = [&](double q) {
        return delaisFait.empty() ? 0.0 : delaisFait[std::min(delaisFait.size() - 1, static_cast<std::size_t>(q * static_cast<double>(delaisFait.size())))];
    };
    std::sort(latencesFinales.begin(), latencesFinales.end());
    const Tendance rss = tendance(mesures, &Mesure::rss);
    const Tendance fds = tendance(mesures, &Mesure::fds);
    // Negative when the run ended within the warm-up, in which case memory is not judged.
    const double fenetre = mesures.back().t - echauffementS;

    std::printf("poussées : %zu envoyées, %ld réponses 204, %ld autres\n", envois.size(), reponses204, autresReponses);
    std::printf("poussée → événement, chaque flux : %zu reçus, %ld manqués (borne %lld ms) ; p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                latences.size(), manques, static_cast<long long>(std::chrono::milliseconds(borneEvenement).count()),
                centile(0.5), centile(0.99), latences.empty() ? 0.0 : static_cast<double>(latences.back()));
    std::printf("dernière poussée (%ld, après %lld s de calme) : %ld / %d flux en %.1f ms au plus ; la vue tient la %ld\n",
                numeroFinal, static_cast<long long>(std::chrono::seconds(calme).count()), finalRecus, nFlux,
                latencesFinales.empty() ? 0.0 : latencesFinales.back(), vueFinale);
    std::printf("vues lues : %ld, dont %ld antérieures à une poussée déjà acceptée, %ld illisibles\n", vues, vuesPerimees,
                vuesEchouees);
    std::printf("appuis : %ld, %ld refusés, %ld « fait » (appui → « fait » lu : p50 %.0f ms, max %.0f ms), %zu sans issue ; %ld reçus par les machines\n",
                appuis, appuisRefuses, appuisFaits, centileFait(0.5), delaisFait.empty() ? 0.0 : delaisFait.back(),
                sansIssue.size(), atelier.appuisRecus());
    for (const auto& l : sansIssue) std::printf("  %s\n", l.c_str());
    std::printf("machines coupées par l'écran : %d ; serveur %s\n", atelier.coupees(), vivant ? "en marche" : "ARRÊTÉ");
    std::printf("mesures toutes les 10 s (%zu), après la première minute (%.0f s) :\n", mesures.size(), fenetre);
    std::printf("  RSS : départ %ld Kio, fin %ld Kio, max %ld Kio, pente %+.0f Kio/h (hausse ajustée %+.0f Kio) ; au lancement %ld Kio\n",
                rss.debut, rss.fin, rss.max, rss.parHeure, rss.hausse, mesures.front().rss);
    std::printf("  descripteurs : départ %ld, fin %ld, max %ld, pente %+.2f /h (hausse ajustée %+.2f) ; au lancement %ld\n",
                fds.debut, fds.fin, fds.max, fds.parHeure, fds.hausse, mesures.front().fds);
    std::printf("  après le calme et la dernière poussée : RSS %ld Kio, %ld descripteurs\n", apresCalme.rss, apresCalme.fds);

    // Every failed check is collected, so that one run reports them all.
    std::vector<std::string> echecs;
    // Comparing the counts also catches a push that got no answer at all.
    if (reponses204 != static_cast<long>(envois.size()) || autresReponses) echecs.push_back("poussées non acceptées");
    if (manques) echecs.push_back("événements manqués");
    if (finalRecus != nFlux) echecs.push_back("dernier événement perdu");
    // Equality is required here, since nothing is pushed after the final one.
    if (vueFinale != numeroFinal || vuesPerimees || vuesEchouees) echecs.push_back("vue sans la dernière poussée");
    if (!sansIssue.empty() || appuisRefuses || appuisFaits != appuis) echecs.push_back("appuis sans issue");
    if (atelier.coupees()) echecs.push_back("machines coupées");
    if (!vivant) echecs.push_back("serveur arrêté");
    if (fenetre >= fenetreJugeeS) {
        if (rss.parHeure > penteRSSMax) echecs.push_back("mémoire en hausse");
    } else {
        std::printf("  (fenêtre de moins de %.0f s : la pente de la mémoire n'est pas jugée)\n", fenetreJugeeS);
    }
    // Judged whatever the window's length, unlike memory: a descriptor count has no allocator
    // noise.
    if (fds.hausse >= 2) echecs.push_back("descripteurs en hausse");

    atelier.arreter();
    for (int fd : flux) ::close(fd);
    ::close(pousseur);
    serveur.processus.arreter();
    if (!echecs.empty()) {
        std::printf("ÉCHEC :");
        for (const auto& e : echecs) std::printf(" %s ;", e.c_str());
        std::printf("\n");
        return 1;
    }
    std::printf("endurance : OK\n");
    return 0;
}
