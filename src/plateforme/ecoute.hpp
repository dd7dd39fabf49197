#pragma once
// TCP listening: the configured address, the listening socket, and the one
// accept loop that the HTTP server and the machines' port both run.

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "plateforme/erreur.hpp"
#include "plateforme/journal.hpp"

namespace tabloire::plateforme {

// "host:port", "[v6]:port" or ":port" cut in its host and its port (the port
// unchecked); the error says what is missing.
struct HoteEtPort {
    std::string_view hote;
    std::string_view port;
};
Resultat<HoteEtPort> hoteEtPort(std::string_view adresse);

// A TCP listen address as configured: "host:port", ":port" (every interface),
// "[v6]:port". Resolution happens here, once.
Resultat<boost::asio::ip::tcp::endpoint> pointDEcoute(std::string_view adresse);

// The configured address as the log names it, with the port the system chose
// in place of a port 0 (which tests ask for, and read back from that line).
std::string adresseEcoutee(std::string_view adresse, unsigned short port);

// A peer's address as the journal names it and the limits count it: an
// IPv4 peer of a dual-stack listener as IPv4 ("192.0.2.7", not
// "::ffff:192.0.2.7").
std::string adresseDe(const boost::asio::ip::address& a);

// Opens a listening socket on the configured address; the error text names it.
Resultat<boost::asio::ip::tcp::acceptor> ouvrirEcoute(const boost::asio::any_io_executor& ex,
                                                      std::string_view adresse);

// What serves one accepted connection, as a task of its own.
using Accueil = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

// Accepts connections until accepting fails for good, and gives that failure.
// Each connection gets a strand of its own (its tasks never run at once,
// however many threads run the I/O context) and a task whose escaping
// exception is logged as "<nom> : connexion : …". A passing failure (no
// descriptor or memory left, a connection aborted before it was taken) is
// logged and waited out, 5 ms at first, doubling up to 1 s: a listener must
// never close because clients exhausted the process's descriptors for a while.
boost::asio::awaitable<Erreur> accepter(boost::asio::ip::tcp::acceptor& accepteur, Accueil accueil,
                                        Journal& journal, std::string nom);

}  // namespace tabloire::plateforme
