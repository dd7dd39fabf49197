#pragma once
// One connection of the machine protocol, on either end. Its socket lives on
// a strand; a single writer task writes the queued lines one after the other,
// each under the write deadline, so that heartbeats, presses, reports and
// refusals never interleave.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "machines/protocole/flux.hpp"
#include "plateforme/erreur.hpp"
#include "plateforme/journal.hpp"

namespace tabloire::protocole {

class Connexion : public std::enable_shared_from_this<Connexion> {
public:
    // `socket`, or the stream's, is bound to the connection's strand.
    explicit Connexion(boost::asio::ip::tcp::socket socket);
    explicit Connexion(Flux flux);

    // For the reading task, which runs on the strand: the stream to read
    // lines from, and its TCP layer.
    Flux& flux() { return flux_; }
    boost::asio::ip::tcp::socket& socket() { return flux_.socket(); }

    // Starts the writer; every write must end within `delaiEcriture`. An
    // unexpected failure of the writer is logged under `nom`.
    void demarrer(std::chrono::nanoseconds delaiEcriture, plateforme::Journal& journal, std::string nom);

    // Why the writer gave up on this connection (a write that failed or
    // timed out), empty otherwise. On the strand.
    const std::string& rupture() const { return rupture_; }

    // Queues one line and waits for its write; the failure, if any. Any thread.
    static boost::asio::awaitable<plateforme::Echec> envoyer(std::shared_ptr<Connexion> connexion,
                                                               std::string ligne);

    // Closes the connection without a word, from any thread.
    void fermer();

private:
    struct Retour;
    struct Envoi;
    using File = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                    std::shared_ptr<Envoi>)>;

    static boost::asio::awaitable<void> ecrivain(std::shared_ptr<Connexion> soi, std::chrono::nanoseconds delai);

    Flux flux_;
    File file_;
    std::string rupture_;  // on the strand: once set, nothing more goes out
};

}  // namespace tabloire::protocole
