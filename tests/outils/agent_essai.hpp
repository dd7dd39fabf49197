#pragma once
// The machine agent (`tabloire::agent::Agent`) on a thread of its own for the tests,
// its log lines kept, and the timings that suit it against the server in the
// test process. Header-only: the binaries that use it link the agent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "machine_essai.hpp"

namespace essai {

using namespace std::chrono_literals;

// Each side's patience is eight heartbeats of the other's: a loaded machine
// can hold a thread back for a few hundred milliseconds, and a connection
// lost to that makes a press fail as if the machine were away.
inline tabloire::agent::Durees dureesAgent() {
    tabloire::agent::Durees d;
    d.Battement = 200ms;
    d.Silence = 1200ms;
    d.Bienvenue = 1s;
    d.PremiereAttente = 50ms;
    d.AttenteMax = 400ms;
    d.Scrutation = 50ms;
    d.Installation = 300ms;
    return d;
}

inline tabloire::agent::ToucheConfiguree commande(std::string id, std::vector<std::string> argv, std::int64_t delai = 5) {
    tabloire::agent::ToucheConfiguree t;
    t.ID = std::move(id);
    t.Libelle = t.ID;
    t.Genre = "commande";
    t.Delai = delai;
    t.Commande = std::move(argv);
    return t;
}

// The agent on its own thread, its log lines kept.
class AgentEssai {
public:
    AgentEssai(tabloire::agent::Configuration c, tabloire::agent::Durees d = dureesAgent(), std::string proc = "/proc")
        : journal_([this](std::string_view l) {
              std::lock_guard<std::mutex> g(mu_);
              lignes_.emplace_back(l);
          }) {
        auto declaration = tabloire::agent::declarer(c);
        EXPECT_TRUE(declaration.ok());
        agent_ = std::make_unique<tabloire::agent::Agent>(io_.get_executor(), std::move(c), std::move(*declaration), journal_, d,
                                                          std::move(proc));
        agent_->demarrer();
        fil_ = std::thread([this] { io_.run(); });
    }
    ~AgentEssai() {
        boost::asio::post(io_, [this] {
            agent_->arreter();
            io_.stop();
        });
        fil_.join();
    }
    std::vector<std::string> lignes() const {
        std::lock_guard<std::mutex> g(mu_);
        return lignes_;
    }
    bool aEcrit(const std::string& texte) const {
        for (const auto& l : lignes()) {
            if (l.find(texte) != std::string::npos) return true;
        }
        return false;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lignes_;
    tabloire::plateforme::Journal journal_;
    boost::asio::io_context io_{1};
    std::unique_ptr<tabloire::agent::Agent> agent_;
    std::thread fil_;
};

// The screen's heartbeat comes well within the agent's patience, and the
// agent's within the screen's (eight of each, as above).
inline tabloire::machines::Durees dureesServeurAgent() {
    tabloire::machines::Durees d = dureesCourtes();
    d.Battement = 150ms;
    d.Silence = 1600ms;
    d.Pris = 2s;
    d.Application = 3s;
    d.Marge = 2s;
    return d;
}

}  // namespace essai
