#pragma once
// The broadcaster: whoever changes what the page shows calls `Signaler`, and
// every open stream sends one "etat" event. A stream's queue holds one pending
// signal at most, so wake-ups that come while it is busy coalesce, and after
// the last one at least one event follows.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>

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

    std::size_t nombre() const;

private:
    void desabonner(FileReveil& file);

    mutable std::mutex mu_;
    std::unordered_set<FileReveil*> abonnes_;
};

}  // namespace tabloire
