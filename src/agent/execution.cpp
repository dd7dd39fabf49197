/*
 * Runs an argument vector as a child process and turns the way it ended into an outcome for the
 * screen. `lancer` prepares the descriptors, signals and process group, spawns the program and
 * hands back an object holding its pid, a pidfd and the read end of its standard error. `attendre`
 * then watches those two against a deadline, keeps the tail of the error output, reaps the child
 * and stores the result in `fin_`. That field is shared state: once it is set, the pid is no
 * longer signalled or waited for. `issueDe` words the stored result.
 */
#include "agent/execution.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "plateforme/texte.hpp"

namespace tabloire::agent {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string raisonDe(int erreur) {
    switch (erreur) {
        case ENOENT: return "introuvable";
        case EACCES: return "non exécutable (droits)";
        case ENOEXEC: return "pas un exécutable";
        case ENOTDIR: return "chemin invalide";
        default: return std::strerror(erreur);
    }
}

// Spawn attributes and file actions, released whatever happens.
struct Preparation {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributs{};
    Preparation() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributs);
    }
    ~Preparation() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributs);
    }
    // A copy would make two destructors release the same spawn structures.
    Preparation(const Preparation&) = delete;
    Preparation& operator=(const Preparation&) = delete;
};

}  // namespace

Environnement::Environnement(const char* const* variables) {
    for (const char* const* v = variables; v != nullptr && *v != nullptr; ++v) {
        std::string_view entree(*v);
        // Entries with this prefix are dropped here, so launched commands do not inherit them.
        if (entree.starts_with(prefixeReglages)) continue;
        variables_.emplace_back(entree);
    }
    // Pointers are taken only once `variables_` is complete, because growing that vector moves its
    // strings and would leave earlier pointers dangling. Three variables give four pointers, the
    // last one null as exec expects.
    pointeurs_.reserve(variables_.size() + 1);
    for (std::string& v : variables_) pointeurs_.push_back(v.data());
    pointeurs_.push_back(nullptr);
}

plateforme::Resultat<std::shared_ptr<Processus>> Processus::lancer(const asio::any_io_executor& ex,
                                                                   const std::vector<std::string>& argv,
                                                                   const std::string& dossier,
                                                                   const Environnement& environnement) {
    if (argv.empty() || argv.front().empty()) return plateforme::Erreur("rien à lancer");
    // Checked beforehand because a failed chdir in the child would come back as a spawn error, and
    // ENOENT would then be blamed on the program.
    if (!dossier.empty()) {
        struct stat s {};
        if (::stat(dossier.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) {
            return plateforme::Erreur(fmt::format("dossier {} introuvable", plateforme::guillemets(dossier, 60)));
        }
    }
    int tube[2];
    // Both ends close on exec; the dup2 below gives the child a descriptor 2 without that flag, so
    // it keeps standard error alone.
    if (::pipe2(tube, O_CLOEXEC) != 0) return plateforme::Erreur(fmt::format("tube : {}", std::strerror(errno)));
    Preparation p;
    posix_spawn_file_actions_addopen(&p.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&p.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&p.actions, tube[1], 2);
    // Nothing else of the agent reaches the command, whatever was opened
    // without close-on-exec: glibc closes from 3 up with close_range, or one
    // by one from /proc/self/fd where close_range is missing.
    posix_spawn_file_actions_addclosefrom_np(&p.actions, 3);
    // File actions run in the order they were added, so a relative program path containing a slash
    // is resolved from this folder.
    if (!dossier.empty()) posix_spawn_file_actions_addchdir_np(&p.actions, dossier.c_str());
    // A group of its own, so that a deadline ends its children too; the
    // signals as a fresh program expects them.
    posix_spawnattr_setpgroup(&p.attributs, 0);
    sigset_t aucun;
    sigemptyset(&aucun);
    posix_spawnattr_setsigmask(&p.attributs, &aucun);
    sigset_t parDefaut;
    sigemptyset(&parDefaut);
    // Exec resets caught signals but leaves ignored ones ignored, so these are explicitly put back
    // to their default action.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&parDefaut, s);
    posix_spawnattr_setsigdefault(&p.attributs, &parDefaut);
    // The group, mask and default signals set above take effect only through these flags.
    posix_spawnattr_setflags(&p.attributs, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& a : argv) arguments.push_back(const_cast<char*>(a.c_str()));
    arguments.push_back(nullptr);
    pid_t pid = 0;
    // Returns the error number itself instead of setting errno. The parent's write end is closed
    // right after, otherwise reading the pipe would never reach end of file.
    const int rc = ::posix_spawnp(&pid, argv.front().c_str(), &p.actions, &p.attributs, arguments.data(),
                                   environnement.pointeurs());
    ::close(tube[1]);
    if (rc != 0) {
        ::close(tube[0]);
        return plateforme::Erreur(fmt::format("{} : {}", plateforme::guillemets(argv.front(), 60), raisonDe(rc)));
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Saved first, since the cleanup calls may overwrite errno.
        const int e = errno;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(tube[0]);
        return plateforme::Erreur(fmt::format("pidfd_open : {}", std::strerror(e)));
    }
    return std::make_shared<Processus>(Cle{}, ex, pid, pidfd, tube[0]);
}

Processus::Processus(Cle, const asio::any_io_executor& ex, pid_t pid, int pidfd, int sortie)
    : pid_(pid), pidfd_(ex, pidfd), erreurs_(ex, sortie) {}

// WNOHANG keeps destruction from blocking; a child still running is neither killed nor reaped
// here.
Processus::~Processus() {
    // Nobody waits for it any more: reaped now if it has ended.
    if (!fin_) ::waitpid(pid_, nullptr, WNOHANG);
}

void Processus::tuer() { signaler(SIGKILL); }

void Processus::signaler(int signal) {
    if (fin_) return;
    // The child leads a group numbered like its pid, so the negative value reaches its children
    // too; the process alone is tried if that fails.
    if (::kill(-pid_, signal) != 0) ::kill(pid_, signal);
}

// An empty result means the deadline passed with the process still unreaped, so the caller can
// signal it and wait again. After the end, further calls return the stored result at once.
asio::awaitable<std::optional<Fin>> Processus::attendre(std::chrono::steady_clock::time_point echeance) {
    if (fin_) co_return fin_;
    asio::steady_timer minuterie(pidfd_.get_executor(), echeance);
    std::array<char, 1024> tampon{};
    const auto garder = [this, &tampon](std::size_t n) {
        queue_.append(tampon.data(), n);
        // Keeps the newest bytes: with a maximum of 10 and 13 held, the first 3 go.
        if (queue_.size() > queueMaximum) queue_.erase(0, queue_.size() - queueMaximum);
    };
    for (;;) {
        if (erreurs_.is_open()) {
            // `ordre[0]` is the operation that completed first: 0 the process's end, 1 the read, 2
            // the deadline. The group cancels the others and resumes only when all have finished,
            // so `tampon` is free again.
            auto [ordre, finie, lue, n, sonnee] =
                co_await asio::experimental::make_parallel_group(
                    pidfd_.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
                    erreurs_.async_read_some(asio::buffer(tampon), asio::deferred),
                    minuterie.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)finie;
            (void)sonnee;
            if (ordre[0] == 1) {
                garder(n);
                // End of file does not mean the process ended; closing moves the next rounds to
                // the wait without a read, which would otherwise complete immediately each time.
                if (lue) erreurs_.close();
                continue;
            }
            if (ordre[0] == 2) co_return std::nullopt;
        } else {
            auto [ordre, finie, sonnee] =
                co_await asio::experimental::make_parallel_group(
                    pidfd_.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
                    minuterie.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)finie;
            (void)sonnee;
            // Without the read, the deadline is index 1.
            if (ordre[0] == 1) co_return std::nullopt;
        }
        break;
    }
    // Ended: what it wrote last is in the pipe already, unless a child of its
    // own keeps the pipe open, which is not waited for.
    if (erreurs_.is_open()) {
        // A surviving grandchild may hold the write end, so a blocking read could hang here; now
        // an empty pipe gives an error that ends the loop.
        erreurs_.non_blocking(true);
        for (;;) {
            error_code ec;
            const std::size_t n = erreurs_.read_some(asio::buffer(tampon), ec);
            garder(n);
            if (ec || n == 0) break;
        }
        error_code ignore;
        erreurs_.close(ignore);
    }
    int statut = 0;
    while (::waitpid(pid_, &statut, 0) < 0 && errno == EINTR) {
    }
    Fin f;
    // Death by SIGTERM gives `signal` true and code 15; a plain exit(3) gives false and 3.
    if (WIFSIGNALED(statut)) {
        f.signal = true;
        f.code = WTERMSIG(statut);
    } else {
        f.code = WEXITSTATUS(statut);
    }
    f.derniereLigne = derniereLigne();
    fin_ = f;
    co_return fin_;
}

std::string Processus::derniereLigne() const {
    std::string_view q = queue_;
    while (!q.empty() && (q.back() == '\n' || q.back() == '\r' || q.back() == ' ')) q.remove_suffix(1);
    // After trimming, "début\néchec \n" yields "échec".
    if (const auto fin = q.rfind('\n'); fin != std::string_view::npos) q.remove_prefix(fin + 1);
    // The tail was cut by bytes, so it may start in the middle of a UTF-8 character.
    std::string ligne = plateforme::utf8Repare(q);
    if (plateforme::nombreDeCaracteres(ligne) > ligneMaximum) {
        // One character is given up for the ellipsis, keeping the total at `ligneMaximum`.
        ligne = std::string(plateforme::premiersCaracteres(ligne, ligneMaximum - 1)) + "…";
    }
    return ligne;
}

// Exit code 2 with a last line "disque plein" becomes "code de sortie 2 : disque plein"; on
// success the error output is left out.
Issue issueDe(const Fin& f) {
    if (!f.signal && f.code == 0) return {protocole::IssueAppui::fait, {}};
    std::string detail = f.signal ? fmt::format("tuée par le signal {}", f.code) : fmt::format("code de sortie {}", f.code);
    if (!f.derniereLigne.empty()) detail += " : " + f.derniereLigne;
    return {protocole::IssueAppui::echoue, std::move(detail)};
}

}  // namespace tabloire::agent
