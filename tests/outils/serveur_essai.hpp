#pragma once
// The server assembled by its composition root in the test process, on
// loopback ports, with the settings and clocks a test chooses; its log lines
// are kept.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application/application.hpp"
#include "plateforme/journal.hpp"

namespace essai {

// HTTP on a loopback port the system chooses, no machine port, no music
// token, no weather place (so no weather request), a probe that finds no
// kernel file, and a fixed version.
tabloire::Parametres parametresEssai();

class ServeurEssai {
public:
    ServeurEssai();
    explicit ServeurEssai(tabloire::Horloges horloges);
    ~ServeurEssai();

    // Changed before `demarrer`.
    tabloire::Parametres parametres = parametresEssai();

    // Declares these machines on a loopback port, with these timings and, when
    // given, this wall clock; before `demarrer`.
    void brancherMachines(const machines::Jetons& jetons, machines::Durees durees,
                          plateforme::HorlogeMurale horloge = {});
    // Assembles the server from `parametres` and serves it on its own threads.
    void demarrer();

    tabloire::Application& app() { return *app_; }
    unsigned short port() const { return app_->portHTTP(); }
    unsigned short portMachines() const { return app_->portMachines(); }
    // The pages' wake-ups so far.
    std::uint64_t reveils() const { return app_->diffuseur().signaux(); }

    std::vector<std::string> lignes() const;
    // Waits for a logged line that contains `texte`.
    std::optional<std::string> attendreLigne(const std::string& texte,
                                             std::chrono::milliseconds delai = std::chrono::milliseconds(3000)) const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> lignes_;
    plateforme::Journal journal_;
    std::unique_ptr<tabloire::Application> app_;
    std::thread fil_;
};

}  // namespace essai
