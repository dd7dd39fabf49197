#pragma once
// The broadcaster: whoever changes what the page shows calls `Signaler`, and
// every open stream sends one "etat" event. A stream's queue holds one pending
// signal at most, so wake-ups that come while it is busy coalesce, and after
// the last one at least one event follows.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "plateforme/http/http.hpp"

namespace tabloire {

// A stream's wake-up queue (capacity 1), defined in flux.cpp.
struct FileReveil;

class Diffuseur {
public:
    Diffuseur() = default;
    Diffuseur(const Diffuseur&) = delete;
    Diffuseur& operator=(const Diffuseur&) = delete;

    // The subscription of one stream; unsubscribes when it goes.
    class Abonnement {
    public:
        Abonnement(Diffuseur& diffuseur, std::unique_ptr<FileReveil> file);
        ~Abonnement();
        Abonnement(const Abonnement&) = delete;
        Abonnement& operator=(const Abonnement&) = delete;
        FileReveil& file() { return *file_; }

    private:
        Diffuseur& diffuseur_;
        std::unique_ptr<FileReveil> file_;
    };

    // A new queue of capacity 1 whose signals complete on `ex`.
    Abonnement abonner(const boost::asio::any_io_executor& ex);

    // Offers one signal to every queue without ever waiting; returns at once.
    void Signaler();

    // `Signaler` as a plain callback, for the other sources.
    std::function<void()> signal() {
        return [this] { Signaler(); };
    }

    // Open streams.
    std::size_t nombre() const;
    // Calls of `Signaler` since the start: the changes announced so far.
    std::uint64_t signaux() const { return signaux_.load(std::memory_order_seq_cst); }

private:
    void desabonner(FileReveil& file);

    mutable std::mutex mu_;
    std::unordered_set<FileReveil*> abonnes_;
    std::atomic<std::uint64_t> signaux_{0};
};

// GET /flux: the live stream. Sends the headers at once, then one "etat" event
// per wake-up (wake-ups that come while it writes coalesce) and a keep-alive
// comment every `battement`, until the client leaves.
boost::asio::awaitable<void> ServirFlux(plateforme::Echange& e, Diffuseur& diffuseur,
                                        std::chrono::nanoseconds battement);

}  // namespace tabloire
