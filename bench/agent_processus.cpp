// The machine agent's cost at rest while it looks for its applications'
// processes: the real server and the real agent on loopback, 60 application
// keys each naming a process that does not run (so that every pass looks at
// every process), and 500 sleeping processes started here beside the usual
// ones; the agent's CPU time (user and system, from /proc) over the window.
//
//   bench_agent_processus build/tabloire build/tabloire-machine [seconds, 30]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "processus.hpp"
#include "ressources.hpp"

extern char** environ;

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Sleeping processes in one process group of their own, each bounded in time
// by its own sleep, killed and reaped together when this ends.
struct Dormeurs {
    pid_t groupe = 0;
    std::vector<pid_t> pids;

    Dormeurs(int n, int secondes) {
        const std::string duree = std::to_string(secondes);
        for (int i = 0; i < n; ++i) {
            posix_spawnattr_t a;
            posix_spawnattr_init(&a);
            posix_spawnattr_setpgroup(&a, groupe);
            posix_spawnattr_setflags(&a, POSIX_SPAWN_SETPGROUP);
            char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>(duree.c_str()), nullptr};
            pid_t pid = 0;
            const int rc = ::posix_spawnp(&pid, "sleep", nullptr, &a, argv, environ);
            posix_spawnattr_destroy(&a);
            if (rc != 0) break;
            if (groupe == 0) groupe = pid;
            pids.push_back(pid);
        }
    }
    ~Dormeurs() {
        if (groupe != 0) ::kill(-groupe, SIGKILL);
        for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    }
    Dormeurs(const Dormeurs&) = delete;
    Dormeurs& operator=(const Dormeurs&) = delete;
};

long processusEnCours() {
    long n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string nom = e.path().filename().string();
        n += !nom.empty() && nom.find_first_not_of("0123456789") == std::string::npos;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s build/tabloire build/tabloire-machine [secondes]\n", argv[0]);
        return 2;
    }
    const int secondes = argc > 3 ? std::atoi(argv[3]) : 30;
    essai::ServeurProcessus serveur(argv[1], {{"ADRESSE_MACHINES", "127.0.0.1:0"}, {"JETONS_MACHINES", "banc=jeton-du-banc"}});
    if (!serveur.pret() || serveur.portMachines == 0) return 1;

    const auto dossier = std::filesystem::temp_directory_path() / ("bench-agent-processus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dossier);
    json touches = json::array();
    for (int i = 0; i < 60; ++i) {
        touches.push_back({{"id", "app-" + std::to_string(i)}, {"libelle", "App " + std::to_string(i)}, {"genre", "application"},
                           {"commande", {"true"}}, {"processus", "absente-du-banc-" + std::to_string(i)}});
    }
    json c{{"ecran", "127.0.0.1:" + std::to_string(serveur.portMachines)},
           {"machine", "banc"},
           {"jeton", "jeton-du-banc"},
           {"root", ::geteuid() == 0},
           {"touches", touches}};
    const auto chemin = dossier / "machine.json";
    std::ofstream(chemin) << c.dump();
    std::filesystem::permissions(chemin, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    Dormeurs dormeurs(500, secondes + 60);
    if (dormeurs.pids.size() != 500) {
        std::fprintf(stderr, "%zu processus lancés sur 500\n", dormeurs.pids.size());
        return 1;
    }
    essai::Processus agent(argv[2], {{"TABLOIRE_MACHINE_CONFIG", chemin.string()}});
    if (!agent.attendreLigne("machine : accueillie par l'écran")) {
        std::fprintf(stderr, "l'agent n'est pas accueilli\n");
        return 1;
    }
    std::this_thread::sleep_for(3s);
    const long n = processusEnCours();
    const long rss = banc::rssKio(agent.pid());
    const long avant = banc::tempsCPU(agent.pid());
    std::this_thread::sleep_for(std::chrono::seconds(secondes));
    const long apres = banc::tempsCPU(agent.pid());
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("agent au repos, 60 touches à processus, %ld processus, %d s : temps CPU %.2f s (%.2f %% d'un cœur), "
                "mémoire résidente %ld Kio\n",
                n, secondes, static_cast<double>(apres - avant) / ticks,
                100.0 * static_cast<double>(apres - avant) / ticks / secondes, rss);
    std::filesystem::remove_all(dossier);
    return 0;
}
