#pragma once
// Runs the real server executable with a chosen environment, and collects the
// lines it logs on standard error.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace essai {

using namespace std::chrono_literals;

// A child's variables; a value of nullopt leaves the variable unset.
using Environnement = std::map<std::string, std::optional<std::string>>;

class Processus {
public:
    // `environnement`: the whole environment of the child (nothing inherited
    // but PATH and TZ). `descripteurs`: the child's soft and hard limit of
    // open files.
    Processus(const std::string& executable, const Environnement& environnement,
              std::optional<unsigned> descripteurs = std::nullopt);
    ~Processus();
    Processus(const Processus&) = delete;
    Processus& operator=(const Processus&) = delete;

    // Waits for a logged line that contains `texte`; returns it.
    std::optional<std::string> attendreLigne(const std::string& texte, std::chrono::milliseconds delai = 5000ms);
    std::vector<std::string> lignes() const;
    // Waits for the server's listening line, HTTP's ("tabloire <version> écoute
    // sur …") or with `machines` the machines port's, and gives the port it
    // names: started on port 0, the server names the one the system chose.
    std::optional<unsigned short> portEcoute(bool machines = false, std::chrono::milliseconds delai = 5000ms);

    // Waits for the process to end; its exit status, or nothing within the delay.
    std::optional<int> attendreFin(std::chrono::milliseconds delai = 5000ms);
    void arreter();
    int pid() const { return pid_; }

private:
    void lireSortie();
    template <class Condition>
    std::optional<std::string> attendreQue(Condition condition, std::chrono::milliseconds delai);

    int pid_ = -1;
    int sortie_ = -1;
    std::thread lecteur_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lignes_;
    std::optional<int> statut_;
};

// The server executable on loopback and away from every real service: HTTP on
// a port the system chooses, no machines port, a weather service that refuses
// at once, and no music token unless given (so no music request).
// `environnement` adds to these or replaces them (ADRESSE_MACHINES
// "127.0.0.1:0" for a machines port, nullopt to unset one).
struct ServeurProcessus {
    explicit ServeurProcessus(const std::string& executable, const Environnement& environnement = {},
                              std::optional<unsigned> descripteurs = std::nullopt);

    // Waits for its listening lines and reads its ports back from them; false
    // when the HTTP port's line does not come.
    bool pret(std::chrono::milliseconds delai = 5000ms);
    int pid() const { return processus.pid(); }

    Processus processus;
    unsigned short port = 0;
    unsigned short portMachines = 0;  // 0 when it opened none
};

// The path of the server built by this build tree.
std::string executableServeur();
// And of the machine agent.
std::string executableAgent();

}  // namespace essai
