#pragma once
// The HTTP server as the handlers see it, without Beast in sight: one `Echange`
// per request, a table of routes, and the listener. Beast stays in
// serveur.cpp.
//
// Each connection is one coroutine, and one request at a time; its handler is
// the only writer while it runs, so a connection holds at most one answer.
// What the answers being sent hold together is bounded (`BudgetEnvoi`); a
// body shared by many answers is held once. What a connection holds before
// its request is whole is bounded too: its header arrives as raw bytes, within
// `limiteEntetes`, and is parsed once whole; the bodies being received are
// bounded together (`BudgetReception`).
// The deadlines (`DelaisHTTP`): on receiving a request's header (idle
// keep-alive time included), on a whole request from its first byte and on
// its silences, and on sending an answer that is not a stream. A stream in
// progress has none: a live stream may stay open for ever.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "plateforme/erreur.hpp"
#include "plateforme/http/envois.hpp"
#include "plateforme/http/receptions.hpp"
#include "plateforme/http/routeur.hpp"
#include "plateforme/journal.hpp"

namespace tabloire::plateforme {

using Entetes = std::vector<std::pair<std::string, std::string>>;

struct ReponseHTTP {
    unsigned statut = 200;
    Entetes entetes;
    std::string corps;
    // A body shared by several answers, such as the page of one render sent
    // to each of its clients: written from where it is, never copied, and
    // kept alive until its last byte has gone. When set, `corps` is unused.
    std::shared_ptr<const std::string> corpsPartage;
    bool fermer = false;  // close the connection once the answer is sent
};

// A request body read through a size limit.
struct CorpsLu {
    std::string octets;    // the body, or its first `limite` bytes
    bool depasse = false;  // the body went on beyond the limit (not read further)
    Echec erreur;          // the body could not be read (client gone, bad framing)
};

class Echange {
public:
    struct Interne;  // the connection's state, defined by the server
    explicit Echange(Interne& interne) : i_(interne) {}

    std::string_view methode() const;
    std::string_view chemin() const;   // the path, still percent-encoded
    std::string_view requete() const;  // the query, without "?"
    // First value of a header, empty when absent (names without regard to case).
    std::string_view entete(std::string_view nom) const;
    // The names of the request's headers, as sent and in their order.
    std::vector<std::string> nomsDesEntetes() const;
    // The value of a route wildcard such as {nom}, percent-decoded.
    std::string_view parametre(std::string_view nom) const;
    const boost::asio::ip::tcp::endpoint& pair() const;

    // Reads the body, at most `limite` bytes of it; a body beyond the limit
    // is left unread and the connection will close after the answer. It
    // fails (`erreur`) when the body is refused, past the bound on bodies
    // being received (the server answers 503 itself), or cut at a deadline of
    // the request (the server answers 408 if it can, and closes); the
    // handler's answer then goes nowhere.
    boost::asio::awaitable<CorpsLu> lireCorps(std::size_t limite);

    // One answer per request: once it has been given (by the handler, or by
    // the server for a refused or cut body), another goes nowhere.
    boost::asio::awaitable<void> repondre(ReponseHTTP reponse);
    // A plain-text error answer: the message and a line feed.
    boost::asio::awaitable<void> repondreTexte(unsigned statut, std::string_view message);
    boost::asio::awaitable<void> repondreVide(unsigned statut);

    // Streaming: sends status 200 and the headers at once, with a body sent
    // piece by piece (chunked in HTTP/1.1). False when no body may follow
    // (HEAD) or the client is gone.
    boost::asio::awaitable<bool> commencerFlux(Entetes entetes);
    boost::asio::awaitable<bool> ecrireFlux(std::string_view morceau);
    // The connection itself, to notice that the client has gone.
    boost::asio::ip::tcp::socket& socket();

    bool repondu() const;

private:
    Interne& i_;
};

using Gestionnaire = std::function<boost::asio::awaitable<void>(Echange&)>;

class TableDesRoutes {
public:
    // "METHOD /path" as the router takes it.
    void ajouter(std::string_view motif, Gestionnaire gestionnaire) {
        routeur_.ajouter(motif);
        gestionnaires_.push_back(std::move(gestionnaire));
    }
    Decision trouver(std::string_view methode, std::string_view chemin) const {
        return routeur_.trouver(methode, chemin);
    }
    const Gestionnaire& gestionnaire(std::size_t i) const { return gestionnaires_[i]; }

private:
    Routeur routeur_;
    std::vector<Gestionnaire> gestionnaires_;
};

// A request's header, all its lines together (the request line, the fields
// and the blank line), and the number of its fields, counted as the lines
// after the request line: past either, 431. A hundred fields, as common
// servers allow, keeps the parsed form of a whole header close to its size.
inline constexpr std::uint32_t limiteEntetes = 64 * 1024;
inline constexpr std::size_t limiteChamps = 100;

struct DelaisHTTP {
    // From the moment the connection waits for a request to the end of its
    // header: a partial header, or an idle connection, is closed after it.
    std::chrono::nanoseconds entetes = std::chrono::seconds(60);
    // From a request's first byte to the end of its body: a request that
    // trickles is cut after it.
    std::chrono::nanoseconds demandeEntiere = std::chrono::seconds(30);
    // Without a byte, once a request has begun and while the server reads
    // it: a request that stalls is cut after it.
    std::chrono::nanoseconds silenceDemande = std::chrono::seconds(5);
    // To send one whole answer: a client that does not read it is cut, and
    // the answer it held is freed.
    std::chrono::nanoseconds envoi = std::chrono::seconds(60);
};

// The bytes of the bodies being sent, each shared body counted once (see
// BudgetEnvoi): 48 MiB is a little under three of the largest pages (a 1 MiB
// push of markup characters renders 17 MB), so that the clients of a few
// successive renders that read slowly still fit, while what a flood of slow
// readers holds stays within the service's memory bound.
inline constexpr std::size_t limiteEnvoisParDefaut = 48 * 1024 * 1024;

// The bytes the bodies being received may hold together (see
// BudgetReception): 32 MiB is 32 pushes of the largest size at once, where
// the workstation sends one at a time, while a flood of them stays far within
// the service's 512 MiB beside the 48 MiB of answers in flight, the renders
// of what was pushed and the connections' headers.
inline constexpr std::size_t limiteReceptionsParDefaut = 32 * 1024 * 1024;

// One request as the server takes it in, from the bytes of its connection
// alone: parsed with the server's limits, its target cut in path and query,
// routed, and either answered by the server itself (a refusal, 404, 405, a
// redirection: `reponse`, as written) or handed to its route, whose body is
// then read as `lireCorps` reads it, through the limit `limiteCorps` gives
// for that route's index. No socket, no handler, no deadline and no bound on
// the bodies of other requests: for the tests and the fuzz target.
struct DemandeBrute {
    enum class Issue { incomplete, refusee, routee };
    Issue issue = Issue::incomplete;  // incomplete: the bytes end before the header does
    std::string methode;
    std::string chemin;  // still percent-encoded
    std::string requete;
    Decision decision;
    CorpsLu corps;
    std::string reponse;
};
DemandeBrute analyserDemande(std::string_view octets, const TableDesRoutes& routes,
                             const std::function<std::size_t(std::size_t route)>& limiteCorps);

class ServeurHTTP {
public:
    ServeurHTTP(boost::asio::ip::tcp::acceptor accepteur, std::shared_ptr<const TableDesRoutes> routes, Journal& journal,
                DelaisHTTP delais = {}, std::size_t limiteEnvois = limiteEnvoisParDefaut,
                std::size_t limiteReceptions = limiteReceptionsParDefaut);

    // Accepts and serves connections until accepting fails for good; gives
    // that failure. A shortage of descriptors is waited out, not fatal.
    boost::asio::awaitable<Erreur> servir();

    boost::asio::ip::tcp::endpoint point() const;

private:
    boost::asio::ip::tcp::acceptor accepteur_;
    std::shared_ptr<const TableDesRoutes> routes_;
    Journal& journal_;
    DelaisHTTP delais_;
    // Shared with the connections, which may outlive the server in the I/O
    // context's teardown.
    std::shared_ptr<BudgetEnvoi> envois_;
    std::shared_ptr<BudgetReception> receptions_;
};

}  // namespace tabloire::plateforme
