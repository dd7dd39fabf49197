#pragma once
// The server assembled in the test process, on a loopback port, with the
// settings and clocks a test chooses; its log lines are kept.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "plateforme/http/http.hpp"
#include "plateforme/journal.hpp"
#include "plateforme/travaux.hpp"
#include "application/serveur.hpp"

namespace essai {

class ServeurEssai {
public:
    explicit ServeurEssai(tabloire::Horloges horloges = {});
    ~ServeurEssai();

    tabloire::serveur& srv() { return *srv_; }
    boost::asio::io_context& io() { return *io_; }
    // Opens the HTTP port on 127.0.0.1 and starts the I/O thread.
    void demarrer(const std::string& adresse = "127.0.0.1:0");
    unsigned short port() const { return port_; }
    std::vector<std::string> lignes() const;
    // Waits for a logged line that contains `texte`.
    std::optional<std::string> attendreLigne(const std::string& texte, std::chrono::milliseconds delai = std::chrono::milliseconds(3000)) const;

    // Starts a registry of these machines on 127.0.0.1 with these timings;
    // gives its port. Its wake-ups are counted, then go to the broadcaster.
    unsigned short brancherMachines(machines::Jetons jetons, machines::Durees durees,
                                    machines::Registre::Horloge horloge = {});
    int reveils() const { return reveils_.load(); }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lignes_;
    plateforme::Journal journal_;
    std::unique_ptr<boost::asio::io_context> io_;
    std::unique_ptr<plateforme::Travaux> travaux_;
    std::unique_ptr<tabloire::serveur> srv_;
    std::unique_ptr<plateforme::ServeurHTTP> http_;
    std::vector<std::thread> fils_;
    unsigned short port_ = 0;
    std::atomic<int> reveils_{0};
};

}  // namespace essai
