/*
 * Carries the line protocol over either a clear TCP socket or a TLS stream, and gives both the
 * same read and write calls under an absolute deadline. The screen's path peeks at the first byte,
 * sorts the connection by it, then hands back the socket in clear, answers a refusal, closes, or
 * runs the handshake. The agent's path prepares the verification, by pin or by CA file, before its
 * handshake, then turns a failure into a text that says why. PEM loading, fingerprints and the
 * raced handshake are shared by both ends. The contexts are filled before the first connection,
 * and each connection then owns its own stream.
 */
#include "machines/protocole/flux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "machines/protocole/protocole.hpp"
#include "plateforme/descripteur.hpp"
#include "plateforme/empreinte.hpp"
#include "plateforme/texte.hpp"

namespace tabloire::protocole {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using plateforme::Erreur;
using tcp = asio::ip::tcp;

// The socket is moved in and lives inside the TLS stream from then on, so closing or setting
// options must go through the stream's next layer.
struct Tls {
    Tls(tcp::socket socket, ssl::context& contexte) : flux(std::move(socket), contexte) {}
    ssl::stream<tcp::socket> flux;
};

namespace {

struct LibererX509 {
    void operator()(X509* x) const { X509_free(x); }
};
struct LibererCle {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct LibererBio {
    void operator()(BIO* b) const { BIO_free(b); }
};
using X509Tenu = std::unique_ptr<X509, LibererX509>;
using CleTenue = std::unique_ptr<EVP_PKEY, LibererCle>;
using BioTenu = std::unique_ptr<BIO, LibererBio>;

// A PEM file is a few kilobytes; a larger one is not what the setting names.
constexpr std::size_t fichierMaximum = 1024 * 1024;

// Never a prompt on the terminal for an encrypted key: it is refused instead.
int sansMotDePasse(char*, int, int, void*) { return -1; }

// Reads a whole small file, or returns an error that starts with the setting and the path.
// O_NONBLOCK keeps a FIFO without a writer from hanging the start-up in open, and O_NOCTTY keeps a
// terminal device from becoming the controlling one.
plateforme::Resultat<std::string> lireFichier(const std::string& chemin, std::string_view reglage) {
    auto faute = [&](std::string_view quoi) { return Erreur(fmt::format("{} {} : {}", reglage, chemin, quoi)); };
    plateforme::Descripteur f(::open(chemin.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (f.fd < 0) return faute(errno == ENOENT ? "introuvable" : std::strerror(errno));
    // One byte more than the limit, so that size can be judged without asking the file system: a
    // file of exactly 1048576 bytes leaves the last byte unfilled and passes, while a longer one
    // fills all 1048577 and is refused below.
    std::string contenu(fichierMaximum + 1, '\0');
    std::size_t lu = 0;
    while (lu < contenu.size()) {
        const ssize_t n = ::read(f.fd, contenu.data() + lu, contenu.size() - lu);
        // A signal interrupted the read before any byte came; nothing is lost by trying again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return faute(std::strerror(errno));
        if (n == 0) break;
        lu += static_cast<std::size_t>(n);
    }
    if (lu > fichierMaximum) return faute("plus de 1 Mio");
    contenu.resize(lu);
    return contenu;
}

// The BIO reads the string's own bytes without copying them, so the string must outlive it and
// stay unchanged; a temporary must not be passed. The cast to int holds because lireFichier caps
// its content at 1 MiB.
BioTenu bioDe(const std::string& s) { return BioTenu(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// OpenSSL's last reason, for the start-up line.
std::string raisonOpenSSL() {
    // Takes the oldest entry of this thread's error queue and drops the rest. An entry left by
    // earlier work would be reported instead of the real cause, which is why the loaders empty the
    // queue before they parse.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "raison inconnue";
    // OpenSSL may have no text for a code; the number is then shown rather than a null pointer
    // being turned into a string.
    const char* r = ERR_reason_error_string(e);
    return r ? r : fmt::format("erreur {}", e);
}

std::string dateDe(const ASN1_TIME* t) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    // A tm counts years from 1900 and months from 0, so tm_year 130 with tm_mon 0 prints as
    // 2030-01.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min);
}

// SHA-256 over the certificate's DER form, the value that openssl prints as its fingerprint. A
// null certificate gives nothing, so callers can pass what OpenSSL returned without testing it
// first.
std::optional<Empreinte> empreinteDe(X509* certificat) {
    Empreinte e{};
    unsigned int n = 0;
    if (certificat == nullptr || X509_digest(certificat, EVP_sha256(), e.data(), &n) != 1 || n != e.size())
        return std::nullopt;
    return e;
}

// Views the two arrays as text only to suit the comparison's signature; no byte is converted.
bool memes(const Empreinte& a, const Empreinte& b) {
    return plateforme::egauxEnTempsConstant(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                                            std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// TLS 1.2 at least; under 1.3 every suite is an AEAD already, under 1.2 only
// those are left (forward-secret, no CBC, no SHA-1 MAC). Both ends hold it.
constexpr const char* suitesTls12 = "ECDHE+AESGCM:ECDHE+CHACHA20";

// Applied to a context before any stream is made from it, since a stream takes its settings from
// the context at creation. The cipher list rules TLS 1.2 only: OpenSSL keeps the 1.3 suites in a
// separate list.
void restreindre(ssl::context& c) {
    SSL_CTX* ctx = c.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_cipher_list(ctx, suitesTls12);
}

// The handshake raced against the deadline; the loser is cancelled.
struct FinPoignee {
    bool delaiDepasse = false;
    error_code erreur;
};

// Runs the handshake and a timer side by side and resumes once both have ended, the loser through
// its cancellation. Neither operation therefore still uses `flux` or the local timer when this
// returns. It closes nothing: that is left to the caller.
asio::awaitable<FinPoignee> poignee(ssl::stream<tcp::socket>& flux, ssl::stream_base::handshake_type genre,
                                    std::chrono::steady_clock::time_point echeance) {
    asio::steady_timer minuterie(flux.get_executor(), echeance);
    auto [ordre, erreur, finMinuterie] =
        co_await asio::experimental::make_parallel_group(flux.async_handshake(genre, asio::deferred),
                                                         minuterie.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)finMinuterie;
    // `ordre` lists the operations by order of completion, with 0 for the handshake and 1 for the
    // timer. {1, 0} means the deadline came first, and `erreur` is then usually just the
    // cancellation, so callers must look at delaiDepasse before it.
    co_return FinPoignee{ordre[0] == 1, erreur};
}

std::string texteDe(const error_code& e) {
    // A screen in clear resets what it does not read: the same to the agent.
    if (e == asio::error::eof || e == ssl::error::stream_truncated || e == asio::error::connection_reset)
        return "connexion fermée pendant la poignée de main";
    return e.message();
}

// An IPv6 address is full of colons; the brackets keep them apart from the one before the port.
std::string nomDe(const tcp::endpoint& p) {
    if (p.address().is_v6()) return fmt::format("[{}]:{}", p.address().to_string(), p.port());
    return fmt::format("{}:{}", p.address().to_string(), p.port());
}

// The error is dropped on purpose: the connection is being given up, and a failed close leaves
// nothing more to do.
void clore(tcp::socket& s) {
    error_code ignore;
    s.close(ignore);
}

}  // namespace

Flux::Flux(tcp::socket socket) : socket_(std::move(socket)) {}
// Members are initialised in the order the class declares them, socket_ before tls_, so the
// executor is read before `tls` is moved from. Swapping the two declarations would dereference an
// empty pointer here. The socket_ built this way is never opened; it only fills the member.
Flux::Flux(std::unique_ptr<Tls> tls) : socket_(tls->flux.get_executor()), tls_(std::move(tls)) {}
// Defaulted here rather than in the header because destroying or replacing the unique_ptr needs
// the complete Tls type, which only this source defines.
Flux::Flux(Flux&&) noexcept = default;
Flux& Flux::operator=(Flux&&) noexcept = default;
Flux::~Flux() = default;

// With TLS the live socket is the one inside the stream; socket_ is then an unopened one, and
// acting on it would leave the connection untouched.
tcp::socket& Flux::socket() { return tls_ ? tls_->flux.next_layer() : socket_; }

// Returns as soon as some bytes are there, possibly fewer than the buffer holds. The buffer and
// the timer belong to the caller and must stay alive until the read ends.
asio::awaitable<plateforme::Course> Flux::lire(asio::steady_timer& minuterie, std::chrono::steady_clock::time_point echeance,
                                               asio::mutable_buffer tampon) {
    if (!tls_) {
        auto lu = co_await plateforme::avantEcheance(minuterie, echeance, socket_.async_read_some(tampon, asio::deferred));
        co_return lu;
    }
    auto lu = co_await plateforme::avantEcheance(minuterie, echeance, tls_->flux.async_read_some(tampon, asio::deferred));
    // No TLS peer of the line protocol sends a closing alert: its end is a closed socket.
    if (lu.erreur == ssl::error::stream_truncated) lu.erreur = asio::error::eof;
    co_return lu;
}

// async_write repeats partial writes until the whole buffer is gone or an error stops it, so the
// caller must keep `octets` unchanged until then. After an error or a missed deadline, part of it
// may already have been sent.
asio::awaitable<plateforme::Course> Flux::ecrire(asio::steady_timer& minuterie, std::chrono::steady_clock::time_point echeance,
                                                 asio::const_buffer octets) {
    if (!tls_) {
        auto ecrit = co_await plateforme::avantEcheance(minuterie, echeance, asio::async_write(socket_, octets, asio::deferred));
        co_return ecrit;
    }
    auto ecrit = co_await plateforme::avantEcheance(minuterie, echeance, asio::async_write(tls_->flux, octets, asio::deferred));
    co_return ecrit;
}

// The two TLS bytes are tested before clairAdmis, so a port that admits clear text still accepts
// TLS. With clear text admitted, any other byte goes on to the line reader, even one that starts
// no valid line; without it, "{" earns a readable refusal and something like "G" is just closed.
Ouverture trier(std::uint8_t premier, bool clairAdmis) {
    if (premier == premierOctetPoignee) return Ouverture::poignee;
    if (premier == premierOctetAlerte) return Ouverture::alerte;
    if (clairAdmis) return Ouverture::clair;
    return premier == '{' ? Ouverture::refus : Ouverture::fermer;
}

// Accepts a bare fingerprint or one with its label, and returns the 32 bytes. The length is
// settled before any digit is read, and the loop's indexing relies on that.
plateforme::Resultat<Empreinte> LireEmpreinte(std::string_view texte) {
    std::string_view t = plateforme::sansBlancs(texte);
    // The whole line openssl prints, its label included.
    if (auto egal = t.find('='); egal != std::string_view::npos) {
        std::string etiquette(t.substr(0, egal));
        // The label is compared in lower case, since its capitals vary; a label for another
        // digest, such as SHA-1, is refused by name instead of by a puzzling length error.
        for (auto& c : etiquette) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (etiquette != "sha256 fingerprint") {
            return Erreur(fmt::format("empreinte {} : seule une empreinte SHA-256 convient", plateforme::guillemets(texte, 40)));
        }
        t = t.substr(egal + 1);
    }
    const bool deuxPoints = t.find(':') != std::string_view::npos;
    // 32 pairs with 31 colons between them make 95 characters; without colons, 64. A single colon
    // anywhere selects the first form, so a mixed writing fails on its length or on a missing
    // separator.
    const std::size_t attendu = deuxPoints ? 32 * 3 - 1 : 64;
    auto invalide = [&] {
        return Erreur(fmt::format("empreinte {} : 64 chiffres hexadécimaux attendus, par paires séparées de « : » ou non",
                                  plateforme::guillemets(texte, 40)));
    };
    if (t.size() != attendu) return invalide();
    // Value of one hexadecimal digit, or -1, which the loop turns into the error.
    auto valeur = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Empreinte e{};
    // Distance from one pair to the next. In the form with colons the last pair starts at 31 * 3 =
    // 93 and ends at 94, the last character.
    const std::size_t pas = deuxPoints ? 3 : 2;
    for (std::size_t i = 0; i < e.size(); ++i) {
        const std::size_t p = i * pas;
        const int haut = valeur(t[p]);
        const int bas = valeur(t[p + 1]);
        if (haut < 0 || bas < 0) return invalide();
        // No separator is looked for after the last pair: t[p + 2] would be index 95, one past the
        // end.
        if (deuxPoints && i + 1 < e.size() && t[p + 2] != ':') return invalide();
        // "AB" gives 10 * 16 + 11 = 171, which always fits a byte since both digits are at most
        // 15.
        e[i] = static_cast<std::uint8_t>(haut * 16 + bas);
    }
    return e;
}

// Produces the 95-character form with colons, which LireEmpreinte reads back to the same bytes.
std::string texteEmpreinte(const Empreinte& e) {
    std::string t;
    t.reserve(e.size() * 3);
    for (std::size_t i = 0; i < e.size(); ++i) {
        if (i > 0) t.push_back(':');
        t += fmt::format("{:02X}", e[i]);
    }
    return t;
}

// ---------------------------------------------------------------- the screen

struct ServeurTls::Contexte {
    ssl::context ssl{ssl::context::tls_server};
};

ServeurTls::ServeurTls(Passe) : contexte_(std::make_unique<Contexte>()) {}
ServeurTls::~ServeurTls() = default;

// Everything is checked on parsed objects before a context exists, so each fault has its own
// message and nothing half configured is returned. `maintenant` is passed in, so the validity test
// depends on the caller's clock alone.
plateforme::Resultat<std::shared_ptr<ServeurTls>> ServeurTls::charger(const std::string& certificat, const std::string& cle,
                                                                      bool clairAdmis,
                                                                      std::chrono::system_clock::time_point maintenant) {
    constexpr std::string_view reglageCertificat = "CERTIFICAT_MACHINES";
    constexpr std::string_view reglageCle = "CLE_MACHINES";
    // TLS needs both settings; one alone is refused before any file is opened.
    if (certificat.empty() || cle.empty()) {
        return Erreur(certificat.empty() ? "CLE_MACHINES sans CERTIFICAT_MACHINES" : "CERTIFICAT_MACHINES sans CLE_MACHINES");
    }
    auto pemCertificat = lireFichier(certificat, reglageCertificat);
    if (!pemCertificat) return pemCertificat.erreur();
    auto pemCle = lireFichier(cle, reglageCle);
    if (!pemCle) return pemCle.erreur();
    // Empties what earlier OpenSSL calls left, so that the reason quoted in an error below comes
    // from these files.
    ERR_clear_error();

    auto bio = bioDe(*pemCertificat);
    // Only the first certificate of the file is parsed here. It must be the screen's own, with any
    // intermediates after it, because the key, the dates and the fingerprint are all checked
    // against this one.
    X509Tenu x509(PEM_read_bio_X509(bio.get(), nullptr, sansMotDePasse, nullptr));
    if (!x509) return Erreur(fmt::format("{} {} : pas de certificat PEM lisible ({})", reglageCertificat, certificat, raisonOpenSSL()));
    // The assignment frees the first BIO, which is no longer needed: x509 owns its own data.
    bio = bioDe(*pemCle);
    CleTenue prive(PEM_read_bio_PrivateKey(bio.get(), nullptr, sansMotDePasse, nullptr));
    if (!prive) {
        return Erreur(fmt::format("{} {} : pas de clé privée PEM lisible sans mot de passe ({})", reglageCle, cle, raisonOpenSSL()));
    }
    if (X509_check_private_key(x509.get(), prive.get()) != 1) {
        ERR_clear_error();
        return Erreur(fmt::format("{} {} n'est pas la clé du certificat {}", reglageCle, cle, certificat));
    }
    std::time_t t = std::chrono::system_clock::to_time_t(maintenant);
    // X509_cmp_time is negative when the certificate's time is at or before the given one, so a
    // certificate whose end equals `maintenant` already counts as expired.
    if (X509_cmp_time(X509_get0_notAfter(x509.get()), &t) < 0) {
        return Erreur(fmt::format("{} {} : expiré depuis le {}", reglageCertificat, certificat, dateDe(X509_get0_notAfter(x509.get()))));
    }
    if (X509_cmp_time(X509_get0_notBefore(x509.get()), &t) > 0) {
        return Erreur(fmt::format("{} {} : valable à partir du {} seulement", reglageCertificat, certificat,
                                  dateDe(X509_get0_notBefore(x509.get()))));
    }
    auto calculee = empreinteDe(x509.get());
    if (!calculee) return Erreur(fmt::format("{} {} : empreinte incalculable", reglageCertificat, certificat));

    // make_shared needs a public constructor; the Passe argument keeps that constructor tied to
    // the factory.
    auto s = std::make_shared<ServeurTls>(Passe{});
    s->empreinte = *calculee;
    s->clairAdmis = clairAdmis;
    ssl::context& c = s->contexte_->ssl;
    restreindre(c);
    // Tickets would be written by the first read after the handshake, beside
    // the connection's writer; resuming saves nothing on a long-lived link.
    SSL_CTX_set_num_tickets(c.native_handle(), 0);
    SSL_CTX_set_session_cache_mode(c.native_handle(), SSL_SESS_CACHE_OFF);
    error_code ec;
    // Loads the whole file, not just the certificate parsed above, so that the intermediates
    // behind it are sent to the agent during the handshake.
    c.use_certificate_chain(asio::buffer(*pemCertificat), ec);
    if (ec) return Erreur(fmt::format("{} {} : {}", reglageCertificat, certificat, ec.message()));
    // Uses the key already parsed, so the file is not read again. The context takes its own
    // reference, and `prive` can release its own at the end of the scope.
    if (SSL_CTX_use_PrivateKey(c.native_handle(), prive.get()) != 1 || SSL_CTX_check_private_key(c.native_handle()) != 1) {
        return Erreur(fmt::format("{} {} : refusée ({})", reglageCle, cle, raisonOpenSSL()));
    }
    return s;
}

namespace {

// The peer's first byte, left in place for the handshake or the line reader;
// nothing when it stays silent until the deadline or goes.
asio::awaitable<std::optional<std::uint8_t>> premierOctet(tcp::socket& socket, asio::steady_timer& minuterie,
                                                          std::chrono::steady_clock::time_point echeance) {
    // Lives in the coroutine's frame, so the address given to the receive stays valid while it is
    // suspended.
    std::uint8_t premier = 0;
    auto vu = co_await plateforme::avantEcheance(
        minuterie, echeance, socket.async_receive(asio::buffer(&premier, 1), tcp::socket::message_peek, asio::deferred));
    // Zero bytes covers a missed deadline, an error and a closed peer alike; the callers treat
    // them the same way and close.
    if (vu.octets == 0) co_return std::nullopt;
    co_return premier;
}

}  // namespace

// One absolute deadline covers the peek, the handshake and the refusal, so a slow peer gains no
// time by passing from one step to the next. This object, `pair` and `noter` are held by reference
// across suspensions and must outlive the coroutine.
asio::awaitable<std::optional<Flux>> ServeurTls::ouvrir(tcp::socket socket, const tcp::endpoint& pair,
                                                        std::chrono::steady_clock::time_point echeance,
                                                        const NoterRefus& noter) {
    const std::string nom = nomDe(pair);
    asio::steady_timer minuterie(socket.get_executor());
    const std::optional<std::uint8_t> premier = co_await premierOctet(socket, minuterie, echeance);
    if (!premier) {
        // Silent until the deadline, or gone: as a greeting that never comes.
        clore(socket);
        co_return std::nullopt;
    }
    error_code ec;
    switch (trier(*premier, clairAdmis)) {
        // The peeked byte is still in the socket, so the line reader will see the whole first
        // line.
        case Ouverture::clair: co_return Flux(std::move(socket));
        case Ouverture::fermer: {
            noter("octet", fmt::format("machines : {} fermée : ni TLS ni ligne du protocole (premier octet 0x{:02x})",
                                       nom, *premier));
            clore(socket);
            co_return std::nullopt;
        }
        case Ouverture::alerte: {
            noter("alerte", fmt::format("machines : {} fermée : alerte TLS sans poignée de main (premier octet 0x15)",
                                        nom));
            clore(socket);
            co_return std::nullopt;
        }
        case Ouverture::refus: {
            noter("clair", fmt::format("machines : {} refusée : en clair, l'écran exige TLS", nom));
            Message refus;
            refus.Type = TypeMessage::refus;
            refus.Raison = "l'écran exige TLS : configurer « empreinte » ou « ca »";
            // Named rather than passed as a temporary: the write below only points at its bytes
            // until it completes.
            const std::string ligne = ligneDe(refus);
            auto ecrit = co_await plateforme::avantEcheance(minuterie, echeance,
                                                            asio::async_write(socket, asio::buffer(ligne), asio::deferred));
            if (!ecrit.erreur) {
                // What the peer sent is read and dropped until it closes, so
                // that closing with it unread does not reset the refusal away.
                socket.shutdown(tcp::socket::shutdown_send, ec);
                std::array<char, 4096> rebut;
                // Bounds what a talkative peer can make the screen read: once 64 KiB are counted,
                // for instance after 16 full buffers, the loop stops and the socket is closed. The
                // shared deadline bounds the time as well.
                for (std::size_t total = 0; total < 64 * 1024;) {
                    auto lu = co_await plateforme::avantEcheance(minuterie, echeance,
                                                                 socket.async_read_some(asio::buffer(rebut), asio::deferred));
                    if (lu.erreur || lu.delaiDepasse) break;
                    total += lu.octets;
                }
            }
            clore(socket);
            co_return std::nullopt;
        }
        // The one case that leaves the switch; the others have all returned.
        case Ouverture::poignee: break;
    }
    // The socket is moved away here, so every later close goes through the stream's next layer.
    auto tls = std::make_unique<Tls>(std::move(socket), contexte_->ssl);
    const FinPoignee fin = co_await poignee(tls->flux, ssl::stream_base::server, echeance);
    if (fin.delaiDepasse || fin.erreur) {
        const std::string raison = fin.delaiDepasse ? "poignée de main inachevée dans le délai" : texteDe(fin.erreur);
        noter("poignee", fmt::format("machines : poignée de main TLS avec {} échouée : {}",
                                     nom, raison));
        // Closes the TCP socket directly; without a finished handshake there is no TLS session to
        // end properly.
        clore(tls->flux.next_layer());
        co_return std::nullopt;
    }
    co_return Flux(std::move(tls));
}

// A null `tls` means a port in clear. There, only a handshake byte is turned away, and whatever
// else comes is left for the line reader to judge.
asio::awaitable<std::optional<Flux>> ouvrirFlux(tcp::socket socket, const tcp::endpoint& pair, ServeurTls* tls,
                                                std::chrono::steady_clock::time_point echeance, const NoterRefus& noter) {
    if (tls) {
        std::optional<Flux> flux = co_await tls->ouvrir(std::move(socket), pair, echeance, noter);
        co_return flux;
    }
    asio::steady_timer minuterie(socket.get_executor());
    const std::optional<std::uint8_t> premier = co_await premierOctet(socket, minuterie, echeance);
    if (!premier) {
        clore(socket);
        co_return std::nullopt;
    }
    if (*premier == premierOctetPoignee) {
        noter("tls", fmt::format("machines : {} fermée : poignée de main TLS sur un port en clair (l'écran n'a ni "
                                 "CERTIFICAT_MACHINES ni CLE_MACHINES ; l'agent, « empreinte » ou « ca »)",
                                 nomDe(pair)));
        clore(socket);
        co_return std::nullopt;
    }
    co_return Flux(std::move(socket));
}

// ---------------------------------------------------------------- the agent

struct ClientTls::Contexte {
    ssl::context ssl{ssl::context::tls_client};
};

// Restricted in the constructor, so that both factories give a context with the same limits.
ClientTls::ClientTls(Passe) : contexte_(std::make_unique<Contexte>()) { restreindre(contexte_->ssl); }
ClientTls::~ClientTls() = default;

// Loads no certificate authority: the context stays without trust anchors, and the callback set in
// ouvrir decides by the fingerprint alone.
std::shared_ptr<const ClientTls> ClientTls::epingle(const Empreinte& e) {
    auto c = std::make_shared<ClientTls>(Passe{});
    c->epingle_ = e;
    return c;
}

plateforme::Resultat<std::shared_ptr<const ClientTls>> ClientTls::autorite(const std::string& fichier) {
    auto pem = lireFichier(fichier, "« ca »");
    if (!pem) return pem.erreur();
    ERR_clear_error();
    auto bio = bioDe(*pem);
    // Parsed only to prove that the file holds a certificate and to give a clear reason if not;
    // the result is otherwise unused. The context then reads the whole text itself.
    X509Tenu premier(PEM_read_bio_X509(bio.get(), nullptr, sansMotDePasse, nullptr));
    if (!premier) return Erreur(fmt::format("« ca » {} : aucun certificat PEM lisible ({})", fichier, raisonOpenSSL()));
    auto c = std::make_shared<ClientTls>(Passe{});
    error_code ec;
    // The certificates of this file become the only trust anchors, since nothing here adds the
    // system's own store.
    c->contexte_->ssl.add_certificate_authority(asio::buffer(*pem), ec);
    if (ec) return Erreur(fmt::format("« ca » {} : {}", fichier, ec.message()));
    return std::shared_ptr<const ClientTls>(std::move(c));
}

// Prepares verification on the stream, runs the handshake, then explains a failure from the most
// precise cause to the most general. On an error return the local `tls` is destroyed, which closes
// the connection. `hote` and this object are read again after the suspension and must outlive it.
asio::awaitable<plateforme::Resultat<Flux>> ClientTls::ouvrir(tcp::socket socket, const std::string& hote,
                                                              std::chrono::steady_clock::time_point echeance) const {
    auto tls = std::make_unique<Tls>(std::move(socket), contexte_->ssl);
    // Borrowed from the stream: valid as long as `tls` is, and not to be freed.
    SSL* s = tls->flux.native_handle();
    error_code pasUneAdresse;
    // Only the error matters: it is set when `hote` does not parse as an address and is then taken
    // for a name, which decides both the SNI and the kind of check below.
    asio::ip::make_address(hote, pasUneAdresse);
    // A name, never an address, goes as SNI (SSL_set_tlsext_host_name, a macro with a C cast).
    if (pasUneAdresse) SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(hote.c_str()));
    // Without it an OpenSSL client completes the handshake whatever the verification says.
    tls->flux.set_verify_mode(ssl::verify_peer);
    // Shared between the callback, which is stored in the stream, and this coroutine, which reads
    // it after the handshake to quote the fingerprint that was received.
    auto vue = std::make_shared<std::optional<Empreinte>>();
    if (epingle_) {
        // The pin is the screen's own certificate: the chain above it, if
        // any, and its dates are not what is trusted.
        tls->flux.set_verify_callback([attendue = *epingle_, vue](bool, ssl::verify_context& v) {
            X509_STORE_CTX* c = v.native_handle();
            // Depth 0 is the peer's own certificate; those above it are let through whatever their
            // state, since the decision is made on the one below.
            if (X509_STORE_CTX_get_error_depth(c) != 0) return true;
            *vue = empreinteDe(X509_STORE_CTX_get_current_cert(c));
            return vue->has_value() && memes(**vue, attendue);
        });
    } else {
        // OpenSSL's own check of the name or address, during the chain's
        // verification: a mismatch then has its own verification result,
        // which the error below names.
        X509_VERIFY_PARAM* parametres = SSL_get0_param(s);
        // A wildcard must stand for a whole label: "*.example" can match, "ec*.example" cannot.
        X509_VERIFY_PARAM_set_hostflags(parametres, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // A name and an address are matched against different entries of the certificate, and each
        // has its own error code, told apart after the handshake.
        if (pasUneAdresse) {
            X509_VERIFY_PARAM_set1_host(parametres, hote.c_str(), hote.size());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(parametres, hote.c_str());
        }
    }
    const FinPoignee fin = co_await poignee(tls->flux, ssl::stream_base::client, echeance);
    // Tested first, because the error that goes with a missed deadline is normally just the
    // cancelled handshake.
    if (fin.delaiDepasse) co_return Erreur("TLS : poignée de main inachevée dans le délai");
    if (fin.erreur) {
        // `vue` is empty if the failure came before any certificate was seen. If it equals the
        // pin, the cause lies elsewhere, and the general message at the end serves.
        if (epingle_ && *vue && !memes(**vue, *epingle_)) {
            co_return Erreur(fmt::format("TLS : le certificat de l'écran a l'empreinte {}, pas celle attendue {}",
                                         texteEmpreinte(**vue), texteEmpreinte(*epingle_)));
        }
        // Used only without a pin: with one, this result can still hold a chain error that the
        // callback has overruled, and it would name the wrong cause.
        const long verification = SSL_get_verify_result(s);
        if (!epingle_ && verification == X509_V_ERR_HOSTNAME_MISMATCH) {
            co_return Erreur(fmt::format("TLS : certificat de l'écran refusé : il n'est pas au nom de {}",
                                         plateforme::guillemets(hote, 60)));
        }
        if (!epingle_ && verification == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            co_return Erreur(fmt::format("TLS : certificat de l'écran refusé : l'adresse {} n'y figure pas", hote));
        }
        if (!epingle_ && verification != X509_V_OK) {
            co_return Erreur(fmt::format("TLS : certificat de l'écran refusé : {}", X509_verify_cert_error_string(verification)));
        }
        // The certificate is not to blame here: the network, the peer or the protocol ended the
        // handshake.
        co_return Erreur("TLS : " + texteDe(fin.erreur));
    }
    if (epingle_) {
        // Checked once more on the certificate the handshake ended with.
        X509Tenu pair(SSL_get1_peer_certificate(s));
        // A missing certificate gives no fingerprint and is refused just like a wrong one.
        auto e = empreinteDe(pair.get());
        if (!e || !memes(*e, *epingle_)) co_return Erreur("TLS : certificat de l'écran hors de l'empreinte attendue");
    }
    co_return Flux(std::move(tls));
}

}  // namespace tabloire::protocole
