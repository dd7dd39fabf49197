// Machines at fault, under the real server with its default timings (a press
// must be taken within 5 s; an "application" key's outcome follows within
// 15 s of "pris", a "commande" key's within its delay + 5 s; heartbeats every
// 15 s; a machine silent for 45 s is cut: src/machines/machines.hpp):
//  a. the real agent killed (SIGKILL) while its press runs a 30 s command,
//     and a fake machine that resets its connection (RST) before taking a
//     press: each press must show "sans-nouvelles" within 1 s, long before
//     its deadline, since the server sees the connection end;
//  b. two fake machines in a network namespace joined by a veth pair made
//     for the run, whose link is taken down (no FIN, no RST): a press taken
//     before ("pris") must show "sans-nouvelles" 15 s after "pris", a press
//     made after 5 s after it, and each machine must be cut 45 s after the
//     last line it sent ("déconnectée : rien reçu en 45 s" in the log, and
//     Joignable false in GET /api/vue), each ± 1 s.
// Times are read by polling GET /api/vue every 50 ms. Needs root (the
// namespace); b is skipped, and said so, without it.
//
//   bench_pannes_machines build/tabloire build/tabloire-machine

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bilan.hpp"
#include "client_http.hpp"
#include "machine_essai.hpp"
#include "processus.hpp"
#include "reseau_essai.hpp"

using Horloge = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr double pris = 5, application = 15, marge = 5, silence = 45;  // s, the registry's defaults
constexpr double tolerance = 1;

double s(Horloge::duration d) { return std::chrono::duration<double>(d).count(); }

struct Etat {
    bool joignable = false;
    std::string retour;
};

std::optional<Etat> etatDe(unsigned short port, const std::string& machine, const std::string& touche) {
    auto r = essai::requete(port, "GET", "/api/vue", {}, {}, 2000ms);
    if (!r || r->statut != 200) return std::nullopt;
    auto v = json::parse(r->corps, nullptr, false);
    if (!v.is_object() || !v.contains("machines")) return std::nullopt;
    for (auto& m : v["machines"]) {
        if (m["Nom"] != machine) continue;
        Etat e;
        e.joignable = m["Joignable"] == true;
        if (m["Touches"].is_array()) {
            for (auto& t : m["Touches"]) {
                if (t["ID"] == touche) e.retour = t.value("Retour", "");
            }
        }
        return e;
    }
    return std::nullopt;
}

// The instant the condition first holds, polled every 50 ms; nothing past the limit.
std::optional<Horloge::time_point> quand(const std::function<bool()>& condition, Horloge::time_point limite) {
    while (Horloge::now() < limite) {
        if (condition()) return Horloge::now();
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

bool appuyer(unsigned short port, const std::string& machine, const std::string& touche) {
    json corps{{"machine", machine}, {"touche", touche}};
    auto r = essai::requete(port, "POST", "/touche", corps.dump(), {{"Content-Type", "application/json"}});
    if (!r || r->statut != 202) {
        std::fprintf(stderr, "POST /touche %s/%s : %d %s\n", machine.c_str(), touche.c_str(), r ? r->statut : 0,
                     r ? r->corps.c_str() : "");
        return false;
    }
    return true;
}

std::vector<int> enfants(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<int> e;
    for (int p; f >> p;) e.push_back(p);
    return e;
}

// Padded to `largeur` characters, not bytes: the labels hold « ».
std::string aligne(const std::string& t, std::size_t largeur) {
    std::size_t n = 0;
    for (char c : t) n += (static_cast<unsigned char>(c) & 0xC0u) != 0x80u;
    return n >= largeur ? t : t + std::string(largeur - n, ' ');
}

struct Bilan : banc::Bilan {
    // Prints the measure and checks it lies in [attendu - tolérance, attendu + tolérance]
    // (or below `auPlus` when given).
    void temps(const std::string& quoi, std::optional<double> mesure, double attendu, double auPlus = -1) {
        if (!mesure) {
            std::printf("  %s : JAMAIS\n", aligne(quoi, 62).c_str());
            echecs.push_back(quoi);
            return;
        }
        bool ok = auPlus >= 0 ? *mesure <= auPlus : std::fabs(*mesure - attendu) <= tolerance;
        if (auPlus >= 0) {
            std::printf("  %s : %6.2f s (au plus %.0f s)%s\n", aligne(quoi, 62).c_str(), *mesure, auPlus, ok ? "" : "  ÉCHEC");
        } else {
            std::printf("  %s : %6.2f s (attendu %.0f ± %.0f s)%s\n", aligne(quoi, 62).c_str(), *mesure, attendu, tolerance,
                        ok ? "" : "  ÉCHEC");
        }
        if (!ok) echecs.push_back(quoi);
    }
};

std::optional<double> depuis(std::optional<Horloge::time_point> t, Horloge::time_point origine) {
    if (!t) return std::nullopt;
    return s(*t - origine);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s build/tabloire build/tabloire-machine\n", argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    Bilan bilan;

    // a. Abrupt ends on loopback.
    {
        essai::ServeurProcessus serveur(
            argv[1], {{"ADRESSE_MACHINES", "127.0.0.1:0"}, {"JETONS_MACHINES", "agent=jeton-agent;brusque=jeton-brusque"}});
        if (!serveur.pret()) return 1;
        const unsigned short port = serveur.port;
        const unsigned short portMachines = serveur.portMachines;

        const auto dossier = std::filesystem::temp_directory_path() / ("bench-pannes-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dossier);
        const auto chemin = dossier / "machine.json";
        json c{{"ecran", "127.0.0.1:" + std::to_string(portMachines)}, {"machine", "agent"}, {"jeton", "jeton-agent"},
               {"root", ::geteuid() == 0},
               {"touches", json::array({{{"id", "longue"}, {"libelle", "Longue"}, {"genre", "commande"}, {"delai", 30},
                                         {"commande", {"sleep", "30"}}}})}};
        std::ofstream(chemin) << c.dump();
        std::filesystem::permissions(chemin, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        essai::Processus agent(argv[2], {{"TABLOIRE_MACHINE_CONFIG", chemin.string()}});
        if (!agent.attendreLigne("machine : accueillie par l'écran")) {
            std::fprintf(stderr, "l'agent n'est pas accueilli\n");
            return 1;
        }
        std::printf("a. fin brutale pendant un appui (boucle locale)\n");
        const auto t0 = Horloge::now();
        if (!appuyer(port, "agent", "longue")) return 1;
        auto tPris = quand([&] { auto e = etatDe(port, "agent", "longue"); return e && e->retour == "pris"; }, t0 + 10s);
        if (!tPris) {
            std::fprintf(stderr, "l'agent ne prend pas l'appui\n");
            return 1;
        }
        std::this_thread::sleep_for(1s);
        auto commandes = enfants(agent.pid());
        const auto tTue = Horloge::now();
        ::kill(agent.pid(), SIGKILL);
        for (int e : commandes) ::kill(-e, SIGKILL);  // its command, in a group of its own
        agent.attendreFin(3000ms);
        auto tSans = quand([&] { auto e = etatDe(port, "agent", "longue"); return e && e->retour == "sans-nouvelles"; },
                           tTue + 40s);
        auto tInjoignable = quand([&] { auto e = etatDe(port, "agent", "longue"); return e && !e->joignable; }, tTue + 5s);
        std::printf("  agent tué (SIGKILL) %.2f s après « pris » ; échéance de l'appui : « pris » + %.0f s (délai 30 s + %.0f s)\n",
                    s(tTue - *tPris), 30 + marge, marge);
        bilan.temps("agent tué → « sans-nouvelles »", depuis(tSans, tTue), 0, tolerance);
        bilan.temps("agent tué → injoignable", depuis(tInjoignable, tTue), 0, tolerance);
        std::filesystem::remove_all(dossier);

        essai::MachineEssai brusque(portMachines);
        auto b = brusque.bonjour("brusque", "jeton-brusque");
        if (!b || (*b)["type"] != "bienvenue") return 1;
        brusque.envoyer(json{{"type", "touches"}, {"touches", json::array({essai::touche("appli", "Appli")})}});
        std::this_thread::sleep_for(300ms);
        if (!appuyer(port, "brusque", "appli")) return 1;
        auto appui = brusque.messageUtile(3000ms);
        bilan.verifier(appui && (*appui)["type"] == "appui", "appui non reçu par la machine");
        linger l{1, 0};  // close with RST
        ::setsockopt(brusque.connexion().descripteur(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        const auto tRst = Horloge::now();
        brusque.fermer();
        auto tSansB = quand([&] { auto e = etatDe(port, "brusque", "appli"); return e && e->retour == "sans-nouvelles"; },
                            tRst + 10s);
        std::printf("  connexion remise à zéro (RST) avant « pris » ; échéance de l'appui : %.0f s\n", pris);
        bilan.temps("RST → « sans-nouvelles »", depuis(tSansB, tRst), 0, tolerance);
    }

    // b. A link taken down, no FIN.
    essai::EspaceReseau reseau;
    if (!reseau.pret()) {
        std::printf("b. lien coupé : SAUTÉ (root et iproute2 nécessaires)\n");
    } else {
        essai::ServeurProcessus serveur(
            argv[1], {{"ADRESSE_MACHINES", reseau.adresseHote() + ":0"}, {"JETONS_MACHINES", "loin-a=jeton-a;loin-b=jeton-b"}});
        if (!serveur.pret()) return 1;
        const unsigned short port = serveur.port;
        const unsigned short portMachines = serveur.portMachines;
        const std::string ecoute = reseau.adresseHote() + ":" + std::to_string(portMachines);
        // Their sockets opened from inside the namespace, by a thread that joined it.
        std::unique_ptr<essai::MachineEssai> a, b;
        std::thread([&] {
            int ns = ::open(("/var/run/netns/" + reseau.nom()).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
            ::close(ns);
            a = std::make_unique<essai::MachineEssai>(portMachines, reseau.adresseHote());
            b = std::make_unique<essai::MachineEssai>(portMachines, reseau.adresseHote());
        }).join();
        if (!a || !b || !a->connectee() || !b->connectee()) {
            std::fprintf(stderr, "les machines de l'espace réseau ne joignent pas %s\n", ecoute.c_str());
            return 1;
        }
        for (auto& [m, nom, jeton] : {std::tuple{a.get(), "loin-a", "jeton-a"}, std::tuple{b.get(), "loin-b", "jeton-b"}}) {
            auto r = m->bonjour(nom, jeton);
            if (!r || (*r)["type"] != "bienvenue") return 1;
            m->envoyer(json{{"type", "touches"}, {"touches", json::array({essai::touche("appli", "Appli")})}});
        }
        std::printf("b. lien coupé sans FIN (espace réseau %s ↔ %s)\n", reseau.adresseDistante().c_str(),
                    reseau.adresseHote().c_str());
        std::this_thread::sleep_for(300ms);
        // A's press is taken, then the link goes; B's press comes after.
        if (!appuyer(port, "loin-a", "appli")) return 1;
        auto appui = a->messageUtile(3000ms);
        if (!appui || (*appui)["type"] != "appui") return 1;
        a->envoyer(json{{"type", "compte_rendu"}, {"numero", (*appui)["numero"]}, {"issue", "pris"}});
        const auto tDernierA = Horloge::now();
        if (!quand([&] { auto e = etatDe(port, "loin-a", "appli"); return e && e->retour == "pris"; }, tDernierA + 3s))
            return 1;
        b->envoyer(json{{"type", "battement"}});
        const auto tDernierB = Horloge::now();
        std::this_thread::sleep_for(200ms);
        const auto tCoupe = Horloge::now();
        if (!reseau.lienDistant(false)) {
            std::fprintf(stderr, "le lien ne se coupe pas\n");
            return 1;
        }
        std::this_thread::sleep_for(500ms);
        const auto tAppuiB = Horloge::now();
        if (!appuyer(port, "loin-b", "appli")) return 1;

        // The log lines, as they come.
        std::optional<Horloge::time_point> ligneA, ligneB;
        std::thread guetteur([&] {
            auto limite = tDernierA + std::chrono::seconds(static_cast<long>(silence + 10));
            while (Horloge::now() < limite && (!ligneA || !ligneB)) {
                if (!ligneA && serveur.processus.attendreLigne("\"loin-a\" déconnectée : rien reçu en", 20ms))
                    ligneA = Horloge::now();
                if (!ligneB && serveur.processus.attendreLigne("\"loin-b\" déconnectée : rien reçu en", 20ms))
                    ligneB = Horloge::now();
            }
        });
        std::optional<Horloge::time_point> sansA, sansB, injA, injB;
        const auto limite = tDernierA + std::chrono::seconds(static_cast<long>(silence + 10));
        while (Horloge::now() < limite && !(sansA && sansB && injA && injB)) {
            auto ea = etatDe(port, "loin-a", "appli");
            auto eb = etatDe(port, "loin-b", "appli");
            auto t = Horloge::now();
            if (ea && !sansA && ea->retour == "sans-nouvelles") sansA = t;
            if (eb && !sansB && eb->retour == "sans-nouvelles") sansB = t;
            if (ea && !injA && !ea->joignable) injA = t;
            if (eb && !injB && !eb->joignable) injB = t;
            std::this_thread::sleep_for(50ms);
        }
        guetteur.join();
        std::printf("  lien coupé %.2f s après le « pris » de loin-a ; appui sur loin-b %.2f s après la coupure\n",
                    s(tCoupe - tDernierA), s(tAppuiB - tCoupe));
        bilan.temps("loin-a, pris puis lien coupé : « pris » → « sans-nouvelles »", depuis(sansA, tDernierA), application);
        bilan.temps("loin-b, appui après la coupure : appui → « sans-nouvelles »", depuis(sansB, tAppuiB), pris);
        bilan.temps("loin-a : dernière ligne → Joignable false", depuis(injA, tDernierA), silence);
        bilan.temps("loin-a : dernière ligne → « déconnectée » au journal", depuis(ligneA, tDernierA), silence);
        bilan.temps("loin-b : dernière ligne → Joignable false", depuis(injB, tDernierB), silence);
        bilan.temps("loin-b : dernière ligne → « déconnectée » au journal", depuis(ligneB, tDernierB), silence);
        for (const auto& l : serveur.processus.lignes()) {
            if (l.find("déconnectée") != std::string::npos) std::printf("  journal : %s\n", l.c_str());
        }
        a.reset();
        b.reset();
    }

    return bilan.conclure("ÉCHEC :", "machines en panne : OK");
}
