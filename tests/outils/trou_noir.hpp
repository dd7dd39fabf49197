#pragma once
// A peer that takes every connection and never answers: what a service looks
// like from here when the line beyond the router is cut. A loopback listener
// on a thread of its own accepts, reads and drops whatever comes, and keeps
// each connection open until its peer closes it or the black hole goes.

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "plateforme/descripteur.hpp"

namespace essai {

class TrouNoir {
public:
    // On this loopback port; 0: one the system chooses. Throws when it cannot listen.
    explicit TrouNoir(unsigned short port = 0);
    // Closes the listener and every connection it holds.
    ~TrouNoir();
    TrouNoir(const TrouNoir&) = delete;
    TrouNoir& operator=(const TrouNoir&) = delete;

    unsigned short port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Connections accepted so far, and held now.
    std::size_t acceptees() const { return acceptees_; }
    std::size_t tenues() const { return tenues_; }
    // Bytes read and dropped so far.
    std::size_t octets() const { return octets_; }

private:
    void tourner();

    tabloire::plateforme::Descripteur ecoute_;
    tabloire::plateforme::Descripteur reveil_;  // an eventfd: written once, the thread ends
    unsigned short port_ = 0;
    std::atomic<std::size_t> acceptees_{0};
    std::atomic<std::size_t> tenues_{0};
    std::atomic<std::size_t> octets_{0};
    std::thread fil_;  // last: started once the rest is ready
};

}  // namespace essai
