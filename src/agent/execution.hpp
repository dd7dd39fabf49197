#pragma once
// Runs a key's argument vector without a shell, in a process group of its
// own, its input and output on /dev/null and its standard error read into a
// bounded tail, no other descriptor of the agent open in it; its end is awaited through a pidfd, so that nothing blocks
// and no zombie is left.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "machines/protocole/protocole.hpp"
#include "plateforme/erreur.hpp"

namespace tabloire::agent {

// The environment of what the agent launches: the agent's own, without the
// agent's settings (TABLOIRE_MACHINE_*), so that no program a key runs can
// read the machine's token and pose as it. Taken once, at start.
class Environnement {
public:
    static constexpr std::string_view prefixeReglages = "TABLOIRE_MACHINE_";

    // From "NAME=value" entries, as `environ` holds them (null-terminated).
    explicit Environnement(const char* const* variables);
    Environnement(const Environnement&) = delete;
    Environnement& operator=(const Environnement&) = delete;

    const std::vector<std::string>& variables() const { return variables_; }
    // For posix_spawn: the entries, then a null.
    char* const* pointeurs() const { return pointeurs_.data(); }

private:
    std::vector<std::string> variables_;
    std::vector<char*> pointeurs_;
};

struct Fin {
    bool signal = false;  // ended by a signal (`code` is its number), else exited with `code`
    int code = 0;
    std::string derniereLigne;  // of standard error, bounded
};

class Processus {
    struct Cle {
        explicit Cle() = default;
    };

public:
    // The last bytes of standard error kept, and the longest last line told.
    static constexpr std::size_t queueMaximum = 4096;
    static constexpr std::size_t ligneMaximum = 200;

    // Starts `argv` (the program looked up in the agent's PATH) in `dossier`
    // when not empty, with `environnement`; the reason when it cannot start.
    static plateforme::Resultat<std::shared_ptr<Processus>> lancer(const boost::asio::any_io_executor& ex,
                                                                   const std::vector<std::string>& argv,
                                                                   const std::string& dossier,
                                                                   const Environnement& environnement);
    Processus(Cle, const boost::asio::any_io_executor& ex, pid_t pid, int pidfd, int sortie);
    ~Processus();
    Processus(const Processus&) = delete;
    Processus& operator=(const Processus&) = delete;

    // Its end, or nothing when `echeance` comes first (it then still runs).
    boost::asio::awaitable<std::optional<Fin>> attendre(std::chrono::steady_clock::time_point echeance);
    // Kills the whole group; `attendre` then reaps it.
    void tuer();
    // Sends `signal` to the whole group.
    void signaler(int signal);
    bool finie() const { return fin_.has_value(); }
    pid_t pid() const { return pid_; }

private:
    std::string derniereLigne() const;

    pid_t pid_;
    boost::asio::posix::stream_descriptor pidfd_;
    boost::asio::posix::stream_descriptor erreurs_;
    std::string queue_;  // the last bytes of standard error
    std::optional<Fin> fin_;
};

// What a finished run says on its key: done, or failed with a detail.
struct Issue {
    protocole::IssueAppui issue = protocole::IssueAppui::fait;
    std::string detail;
};
Issue issueDe(const Fin& f);

}  // namespace tabloire::agent
