#pragma once
// The byte stream under the line protocol: a TCP socket in clear, or TLS over
// it. The screen's side tells the two apart by the first byte of a connection
// and runs the handshake within the greeting's deadline; the agent's side
// pins the screen by its certificate's fingerprint or a CA file. OpenSSL
// stays in flux.cpp.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "plateforme/delai.hpp"
#include "plateforme/erreur.hpp"
#include "plateforme/journal.hpp"

namespace tabloire::protocole {

struct Tls;  // an OpenSSL stream over the socket, in flux.cpp

class Flux {
public:
    explicit Flux(boost::asio::ip::tcp::socket socket);  // in clear
    Flux(Flux&&) noexcept;
    Flux& operator=(Flux&&) noexcept;
    ~Flux();

    // The TCP layer: its executor, options, shutdown and close.
    boost::asio::ip::tcp::socket& socket();
    bool chiffre() const { return tls_ != nullptr; }

    // Some bytes, or why not, before `echeance`. A TLS peer that goes without
    // its closing alert ends the stream as a closed socket does (eof).
    boost::asio::awaitable<plateforme::Course> lire(boost::asio::steady_timer& minuterie,
                                                    std::chrono::steady_clock::time_point echeance,
                                                    boost::asio::mutable_buffer tampon);
    // All of `octets`, or why not, before `echeance`.
    boost::asio::awaitable<plateforme::Course> ecrire(boost::asio::steady_timer& minuterie,
                                                      std::chrono::steady_clock::time_point echeance,
                                                      boost::asio::const_buffer octets);

private:
    friend struct ServeurTls;
    friend struct ClientTls;
    Flux(std::unique_ptr<Tls> tls);

    boost::asio::ip::tcp::socket socket_;  // moved into `tls_` when there is one
    std::unique_ptr<Tls> tls_;
};

// What the screen does with a connection on a TLS port, from its first byte:
// a TLS record starts with 0x16 (handshake) or 0x15 (alert), a protocol line
// with "{".
enum class Ouverture {
    poignee,  // a TLS handshake
    clair,    // the line protocol in clear, as on a port without TLS
    refus,    // a line in clear while TLS is required: a refusal, then closed
    alerte,   // a TLS alert with no handshake before it: closed, logged as such
    fermer,   // neither: closed without a word
};
Ouverture trier(std::uint8_t premier, bool clairAdmis);

inline constexpr std::uint8_t premierOctetPoignee = 0x16;
inline constexpr std::uint8_t premierOctetAlerte = 0x15;

// How the screen logs what a peer can make it log at will (a connection that
// is not the protocol, a failed handshake): the kind of refusal, under which
// (with the peer's address, which the caller knows) its repeats are limited,
// and the line.
using NoterRefus = std::function<void(std::string_view genre, std::string ligne)>;

// A SHA-256 fingerprint, 32 bytes.
using Empreinte = std::array<std::uint8_t, 32>;

// As `openssl x509 -noout -fingerprint -sha256` prints it: 64 hexadecimal
// digits, either case, by pairs joined by ":" or all together, after an
// optional "sha256 Fingerprint=".
plateforme::Resultat<Empreinte> LireEmpreinte(std::string_view texte);
// "AB:CD:…", as openssl prints it.
std::string texteEmpreinte(const Empreinte& e);

// The screen's certificate and key, loaded once at start-up.
struct ServeurTls {
    // Reads both PEM files; refuses what cannot be read or parsed, a key that
    // is not the certificate's, a certificate out of its validity at
    // `maintenant`. Error texts name the setting and the file.
    static plateforme::Resultat<std::shared_ptr<ServeurTls>> charger(const std::string& certificat,
                                                                     const std::string& cle, bool clairAdmis,
                                                                     std::chrono::system_clock::time_point maintenant);
    ~ServeurTls();

    Empreinte empreinte{};
    bool clairAdmis = false;

    // Sorts the connection by its first byte and runs the handshake, all
    // before `echeance`: the stream to read the greeting from, or nothing
    // (closed; a refusal or a failed handshake goes to `noter`, naming `pair`,
    // the socket's peer).
    boost::asio::awaitable<std::optional<Flux>> ouvrir(boost::asio::ip::tcp::socket socket,
                                                       const boost::asio::ip::tcp::endpoint& pair,
                                                       std::chrono::steady_clock::time_point echeance,
                                                       const NoterRefus& noter);

    // Built only through the functions above (a key only they can make).
    struct Passe {
        explicit Passe() = default;
    };
    explicit ServeurTls(Passe);

private:
    struct Contexte;
    std::unique_ptr<Contexte> contexte_;
};

// The screen's stream for one accepted socket: in clear without TLS (a peer
// that starts a TLS handshake there is closed and logged: it would wait for
// a welcome that never comes), else as ServeurTls::ouvrir sorts it.
boost::asio::awaitable<std::optional<Flux>> ouvrirFlux(boost::asio::ip::tcp::socket socket,
                                                       const boost::asio::ip::tcp::endpoint& pair, ServeurTls* tls,
                                                       std::chrono::steady_clock::time_point echeance,
                                                       const NoterRefus& noter);

// How the agent knows its screen: a pinned fingerprint, or a CA file (with
// the screen's host name or address checked against the certificate).
struct ClientTls {
    static std::shared_ptr<const ClientTls> epingle(const Empreinte& e);
    static plateforme::Resultat<std::shared_ptr<const ClientTls>> autorite(const std::string& fichier);
    ~ClientTls();

    // The handshake on a connected socket before `echeance`, the certificate
    // checked; why it failed, without the stream.
    boost::asio::awaitable<plateforme::Resultat<Flux>> ouvrir(boost::asio::ip::tcp::socket socket,
                                                              const std::string& hote,
                                                              std::chrono::steady_clock::time_point echeance) const;

    // Built only through the functions above (a key only they can make).
    struct Passe {
        explicit Passe() = default;
    };
    explicit ClientTls(Passe);

private:
    struct Contexte;
    std::unique_ptr<Contexte> contexte_;
    std::optional<Empreinte> epingle_;
};

}  // namespace tabloire::protocole
