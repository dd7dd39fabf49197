#pragma once
// The HTTP side of the fakes of outside servers: a route table served on a
// loopback port by a thread of its own, until the fake goes.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "plateforme/http/http.hpp"
#include "plateforme/journal.hpp"

namespace essai {

class ServeurDeFaux {
public:
    // `adresse`: where it listens; a fixed port lets a fake restarted in a
    // new process come back where its clients look for it.
    explicit ServeurDeFaux(std::shared_ptr<const tabloire::plateforme::TableDesRoutes> routes,
                           const std::string& adresse = "127.0.0.1:0");
    ~ServeurDeFaux();
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    unsigned short port() const { return port_; }

private:
    boost::asio::awaitable<void> servir();

    tabloire::plateforme::Journal journal_{[](std::string_view) {}};
    boost::asio::io_context io_;
    std::unique_ptr<tabloire::plateforme::ServeurHTTP> http_;
    std::thread fil_;
    unsigned short port_ = 0;
};

// A scripted answer: status, body, and a delay before it.
struct ReponseScriptee {
    int statut = 200;
    std::string corps;
    std::chrono::milliseconds delai{0};
};

// The names of a request's headers in lower case, sorted: what the client
// sent of its own is then one comparison.
std::vector<std::string> nomsDesEntetes(const tabloire::plateforme::Echange& e);

// Waits the script's delay, then answers with its status and body.
boost::asio::awaitable<void> repondreScript(tabloire::plateforme::Echange& e, ReponseScriptee r);

}  // namespace essai
