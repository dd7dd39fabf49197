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

// What the tests look into, in the server they assembled: a view of its
// parts, the production type keeps none of it in its interface.
struct Parties {
    tabloire::Application& app;

    const tabloire::Depot& depot() const { return app.depot_; }
    tabloire::Diffuseur& diffuseur() const { return app.diffuseur_; }
    tabloire::machines::Registre* machines() const { return app.machines_.get(); }
    boost::asio::any_io_executor executeur() const { return app.io_.get_executor(); }
    tabloire::plateforme::Travaux& poussees() const { return app.poussees_; }
    // A fresh view; blocking, like the routes that assemble it on the worker pool.
    tabloire::Vue vue() const { return tabloire::vue(app.sourcesVue()); }
};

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
    void brancherMachines(const tabloire::machines::Jetons& jetons, tabloire::machines::Durees durees,
                          tabloire::plateforme::HorlogeMurale horloge = {});
    // Assembles the server from `parametres` and serves it on its own threads.
    void demarrer();

    // Its parts, once started.
    const Parties& app() const { return *parties_; }
    unsigned short port() const { return app_->portHTTP(); }
    unsigned short portMachines() const { return app_->portMachines(); }
    // The pages' wake-ups so far.
    std::uint64_t reveils() const { return parties_->diffuseur().signaux(); }

    std::vector<std::string> lignes() const;
    // Waits for a logged line that contains `texte`.
    std::optional<std::string> attendreLigne(const std::string& texte,
                                             std::chrono::milliseconds delai = std::chrono::milliseconds(3000)) const;
    // The logged lines so far that contain `texte`.
    std::size_t compterLignes(const std::string& texte) const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> lignes_;
    tabloire::plateforme::Journal journal_;
    std::unique_ptr<tabloire::Application> app_;
    std::optional<Parties> parties_;
    std::thread fil_;
};

}  // namespace essai
