/*
 * Starts an executable with a chosen environment, and gathers its standard error through a pipe
 * that a thread reads into a list of lines. The waiting methods search that list under the mutex
 * and are woken by the reader as lines arrive. The end of the child is polled apart, and its
 * status is kept once it has been collected. The server wrapper adds default settings, then learns
 * its ports from the logged lines.
 */
#include "processus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace essai {

std::string executableServeur() { return TABLOIRE_EXECUTABLE; }
std::string executableAgent() { return TABLOIRE_AGENT; }

Processus::Processus(const std::string& executable, const Environnement& environnement, std::optional<unsigned> descripteurs) {
    std::vector<std::string> env;
    // A variable the caller names is not inherited, even when its value is nullopt: that is how a
    // test unsets PATH or TZ.
    for (const char* garde : {"PATH", "TZ"}) {
        if (const char* v = std::getenv(garde); v && !environnement.count(garde)) env.push_back(std::string(garde) + "=" + v);
    }
    for (const auto& [nom, valeur] : environnement) {
        if (valeur) env.push_back(nom + "=" + *valeur);
    }
    // These pointers lead into the strings of `env`, which must not change from here on. Both are
    // built before the fork, so the child allocates nothing for them.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int tube[2];
    // Both ends close on exec, but the copy `dup2` makes on standard error does not carry that
    // flag and stays open. If the pipe fails, `pid_` stays at -1 and no reader starts.
    if (::pipe2(tube, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(tube[1], STDERR_FILENO);
        int nul = ::open("/dev/null", O_RDWR);
        ::dup2(nul, STDIN_FILENO);
        ::dup2(nul, STDOUT_FILENO);
        // The limit comes after the opening of /dev/null, which a very low one would make fail.
        if (descripteurs) {
            rlimit limite{*descripteurs, *descripteurs};
            ::setrlimit(RLIMIT_NOFILE, &limite);
        }
        // The program gets its own path as sole argument. If `execve` fails the child leaves with
        // 127, which `attendreFin` then returns.
        char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
        ::execve(executable.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(tube[1]);
    // The parent has closed its own writing end: otherwise `read` would never meet the end of the
    // file and the reader could not be joined.
    sortie_ = tube[0];
    lecteur_ = std::thread([this] { lireSortie(); });
}

Processus::~Processus() {
    // Stopping the child first lets the pipe reach its end, so that the join returns. The
    // descriptor closes last, since the reader uses it until then.
    arreter();
    if (lecteur_.joinable()) lecteur_.join();
    if (sortie_ >= 0) ::close(sortie_);
}

void Processus::lireSortie() {
    std::string reste;
    char tampon[4096];
    for (;;) {
        ssize_t n = ::read(sortie_, tampon, sizeof tampon);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A read may cut a line anywhere: "ab\ncd" stores "ab" and keeps "cd" until the rest
        // arrives.
        reste.append(tampon, static_cast<std::size_t>(n));
        std::size_t fin;
        while ((fin = reste.find('\n')) != std::string::npos) {
            std::lock_guard verrou(mu_);
            lignes_.push_back(reste.substr(0, fin));
            reste.erase(0, fin + 1);
            cv_.notify_all();
        }
    }
    std::lock_guard verrou(mu_);
    // Last words without a final newline still count as a line.
    if (!reste.empty()) lignes_.push_back(reste);
    cv_.notify_all();
}

template <class Condition>
std::optional<std::string> Processus::attendreQue(Condition condition, std::chrono::milliseconds delai) {
    std::unique_lock verrou(mu_);
    std::optional<std::string> trouvee;
    // The condition is tried before waiting and again at each wake, over the whole list: a line
    // logged before the call is found, the earliest match wins, and a zero delay makes one pass.
    cv_.wait_for(verrou, delai, [&] {
        for (const auto& l : lignes_) {
            if (condition(l)) {
                trouvee = l;
                return true;
            }
        }
        return false;
    });
    return trouvee;
}

std::optional<std::string> Processus::attendreLigne(const std::string& texte, std::chrono::milliseconds delai) {
    return attendreQue([&](const std::string& l) { return l.find(texte) != std::string::npos; }, delai);
}

std::optional<unsigned short> Processus::portEcoute(bool machines, std::chrono::milliseconds delai) {
    auto ligne = attendreQue(
        [&](const std::string& l) {
            return l.find(" écoute sur ") != std::string::npos &&
                   l.find(machines ? " machines : " : " tabloire ") != std::string::npos;
        },
        delai);
    if (!ligne) return std::nullopt;
    unsigned short port = 0;
    // The port follows the last colon, so those earlier in the line or in the address do no harm.
    const char* debut = ligne->data() + ligne->rfind(':') + 1;
    auto [fin, e] = std::from_chars(debut, ligne->data() + ligne->size(), port);
    // The number must run to the end of the line and fit 16 bits: "8080" passes, "8080x", "70000"
    // and "0" do not.
    if (e != std::errc() || fin != ligne->data() + ligne->size() || port == 0) return std::nullopt;
    return port;
}

std::vector<std::string> Processus::lignes() const {
    std::lock_guard verrou(mu_);
    return lignes_;
}

std::optional<int> Processus::attendreFin(std::chrono::milliseconds delai) {
    // A child can be waited for only once, so later calls answer from the stored status.
    if (statut_) return statut_;
    auto limite = std::chrono::steady_clock::now() + delai;
    while (std::chrono::steady_clock::now() < limite) {
        int s = 0;
        pid_t r = ::waitpid(pid_, &s, WNOHANG);
        if (r == pid_) {
            // A death by signal is told as shells do, 128 plus its number: SIGTERM, 15, gives 143.
            statut_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            // Its output ends with it: once read to the end, `lignes` holds
            // all it wrote, its last words included.
            if (lecteur_.joinable()) lecteur_.join();
            return statut_;
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

void Processus::arreter() {
    // Once its status is collected the pid may belong to another process, so no signal is sent.
    if (pid_ <= 0 || statut_) return;
    ::kill(pid_, SIGTERM);
    // The child has three seconds to end by itself before SIGKILL, which it cannot ignore.
    if (!attendreFin(3000ms)) {
        ::kill(pid_, SIGKILL);
        attendreFin(3000ms);
    }
}

namespace {

// A key given with nullopt counts as present, so it keeps the default out and leaves the variable
// unset.
Environnement horsServices(Environnement environnement) {
    const Environnement communs{{"ADRESSE", "127.0.0.1:0"},
                                {"ADRESSE_MACHINES", ""},
                                {"METEO_PREVISIONS", "http://127.0.0.1:1"},
                                {"METEO_GEOCODAGE", "http://127.0.0.1:1"}};
    environnement.insert(communs.begin(), communs.end());  // keeps the caller's values
    return environnement;
}

}  // namespace

ServeurProcessus::ServeurProcessus(const std::string& executable, const Environnement& environnement,
                                   std::optional<unsigned> descripteurs)
    : processus(executable, horsServices(environnement), descripteurs) {}

bool ServeurProcessus::pret(std::chrono::milliseconds delai) {
    auto http = processus.portEcoute(false, delai);
    // On failure both ports keep their 0.
    if (!http) return false;
    port = *http;
    // The machines port's line comes before the HTTP port's.
    portMachines = processus.portEcoute(true, 0ms).value_or(0);
    return true;
}

}  // namespace essai
