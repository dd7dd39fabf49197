// The outbound HTTP client's transport failures against real loopback
// sockets: a port that refuses, a peer that never answers or hangs up, a
// reserved name, certificates refused, TLS offered to a peer in clear; and a
// request's own deadline.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "certificats.hpp"
#include "faux_ma.hpp"
#include "plateforme/client/client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tabloire::plateforme::ClientHTTP;

// A peer on a loopback port that does one thing with every connection:
// holds it without a word, reads the request and closes without an answer,
// or runs the server side of a TLS handshake with a certificate (which the
// client refuses) and closes.
class PairDeTransport {
public:
    enum class Conduite { muet, raccrocher, tls };

    // The acceptor is already listening once the members are built, so a client may connect as
    // soon as the constructor returns. The certificate is read here only and its pointer is not
    // kept. The coroutine is spawned before the thread starts, because `run()` returns at once
    // when the context has no work.
    explicit PairDeTransport(Conduite c, const essai::Certificat* certificat = nullptr) : conduite_(c) {
        if (certificat) {
            tls_.use_certificate_chain_file(certificat->certificat.string());
            tls_.use_private_key_file(certificat->cle.string(), asio::ssl::context::pem);
        }
        asio::co_spawn(io_, accepter(), [](std::exception_ptr e) {
            if (e) ADD_FAILURE() << "the test peer's task ended on an exception";
        });
        fil_ = std::thread([this] { io_.run(); });
    }
    // The sockets belong to the context's thread, so closing them is posted there. `stop()` then
    // makes `run()` return even if a read or a handshake is still pending, and the join keeps the
    // members alive until the thread is done with them.
    ~PairDeTransport() {
        asio::post(io_, [this] {
            boost::system::error_code ignore;
            accepteur_.close(ignore);
            for (auto& s : tenues_) s.close(ignore);
            io_.stop();
        });
        fil_.join();
    }
    std::string base(const char* schema = "http") const { return std::string(schema) + "://127.0.0.1:" + std::to_string(port_); }

private:
    // Serves one connection at a time: the read or the handshake is awaited before the next
    // accept. `as_tuple` returns errors as values, so a client that drops out doesn't end the loop
    // with an exception; only a failed accept ends it.
    asio::awaitable<void> accepter() {
        for (;;) {
            auto [ec, s] = co_await accepteur_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (conduite_ == Conduite::muet) {
                // Kept in the vector because a socket destroyed at the end of this pass would
                // close, and the client would see a hang-up instead of a silence.
                tenues_.push_back(std::move(s));
            } else if (conduite_ == Conduite::raccrocher) {
                // Once the request is in: closed before it, the peer's reset
                // could beat its end of stream to the client.
                std::array<char, 4096> tampon;
                // One read of up to 4096 bytes takes in the short GET used here. Bytes left unread
                // at the close would make the kernel send a reset.
                auto [lu, n] = co_await s.async_read_some(asio::buffer(tampon), asio::as_tuple(asio::use_awaitable));
                (void)lu;
                (void)n;
                boost::system::error_code ignore;
                s.shutdown(asio::ip::tcp::socket::shutdown_both, ignore);
                s.close(ignore);
            } else {
                // The stream takes over the socket, so leaving this branch closes the connection
                // whatever the handshake gave.
                asio::ssl::stream<asio::ip::tcp::socket> f(std::move(s), tls_);
                auto [poignee] = co_await f.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
                (void)poignee;  // refused by the client: the point of the test
            }
        }
    }

    Conduite conduite_;
    asio::io_context io_{1};
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    // Port 0 lets the kernel pick a free one. The order of declaration matters: the acceptor needs
    // `io_`, and `port_` reads the endpoint from the acceptor.
    asio::ip::tcp::acceptor accepteur_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    unsigned short port_ = accepteur_.local_endpoint().port();
    std::vector<asio::ip::tcp::socket> tenues_;
    std::thread fil_;
};

struct EchecObserve {
    std::string texte;
    std::string detail;
    std::chrono::steady_clock::duration duree;
};

// Times a GET that must fail. An unexpected success is recorded without stopping the test, and the
// empty strings returned then fail the caller's comparisons too. Without `delai`, the client's own
// deadline applies.
EchecObserve obtenirEnEchec(ClientHTTP& c, const std::string& url,
                            std::optional<std::chrono::milliseconds> delai = std::nullopt) {
    auto debut = std::chrono::steady_clock::now();
    auto r = c.obtenir(url, 1024, delai);
    auto duree = std::chrono::steady_clock::now() - debut;
    if (r.ok()) {
        ADD_FAILURE() << url << " answered " << r->statut;
        return {"", "", duree};
    }
    return {r.erreur().texte(), r.erreur().detail(), duree};
}

// The detail keeps what the journal needs: the method, the address, and
// libcurl's own words after them.
void verifierDetail(const EchecObserve& i, const std::string& url) {
    const std::string tete = "GET " + url + " : ";
    EXPECT_TRUE(i.detail.starts_with(tete)) << i.detail;
    EXPECT_GT(i.detail.size(), tete.size()) << i.detail;
}

TEST(TransportSortant, ARefusedPort) {
    // Bound and never listening: the port stays ours, and the kernel refuses
    // every connection to it.
    asio::io_context io;
    asio::ip::tcp::socket lie(io);
    lie.open(asio::ip::tcp::v4());
    lie.bind({asio::ip::make_address("127.0.0.1"), 0});
    const std::string pair = "127.0.0.1:" + std::to_string(lie.local_endpoint().port());
    ClientHTTP c(3000ms);
    const std::string url = "http://" + pair + "/api";
    auto i = obtenirEnEchec(c, url);
    EXPECT_EQ(i.texte, "connexion refusée par " + pair);
    verifierDetail(i, url);
    // Under the client's 3 s deadline, so a timeout can't pass for a refusal.
    EXPECT_LT(i.duree, 2s);
}

TEST(TransportSortant, APeerThatNeverAnswersWithinTheClientsOrTheRequestsDeadline) {
    PairDeTransport muet(PairDeTransport::Conduite::muet);
    struct Cas {
        std::chrono::milliseconds client;
        std::optional<std::chrono::milliseconds> requete;
        std::string texte;
        std::chrono::milliseconds attendu;
    };
    // The request's deadline replaces the client's whether longer (600 ms over 200 ms) or shorter
    // (250 ms over 1000 ms). The text gives seconds with a decimal comma and no trailing zeros:
    // 250 ms reads "0,25 s", 1000 ms reads "1 s".
    for (const Cas& cas :
         {Cas{200ms, std::nullopt, "pas de réponse en 0,2 s", 200ms}, Cas{200ms, 600ms, "pas de réponse en 0,6 s", 600ms},
          Cas{1000ms, 250ms, "pas de réponse en 0,25 s", 250ms}, Cas{1000ms, std::nullopt, "pas de réponse en 1 s", 1000ms}}) {
        ClientHTTP c(cas.client);
        const std::string url = muet.base() + "/api";
        auto i = obtenirEnEchec(c, url, cas.requete);
        EXPECT_EQ(i.texte, cas.texte);
        verifierDetail(i, url);
        // With 600 ms expected, the floor is 580 ms, which rules out the client's 200 ms. With 250
        // ms the ceiling is 1750 ms, so only the text tells it from the client's 1000 ms.
        EXPECT_GE(i.duree, cas.attendu - 20ms) << cas.texte;
        EXPECT_LT(i.duree, cas.attendu + 1500ms) << cas.texte;
    }
}

TEST(TransportSortant, ARequestsOwnDeadlineLetsASlowAnswerThrough) {
    essai::FauxMA ma;
    // The 500 ms delay sits between the client's 200 ms and the request's 3000 ms, so which
    // deadline applied decides the outcome.
    ma.script("players/all", 200, "[]", 500ms);
    ClientHTTP c(200ms);
    auto r = c.poster(ma.base() + "/api", R"({"message_id":"1","command":"players/all"})", {{"Authorization", "Bearer jeton"}},
                      1024, 3000ms);
    ASSERT_TRUE(r.ok()) << r.erreur().journal();
    EXPECT_EQ(r->statut, 200);
    EXPECT_EQ(r->corps, "[]");
    // The same request on the same client, now without its own deadline: it would succeed if the
    // earlier 3000 ms had stuck.
    auto sansDelai =
        c.poster(ma.base() + "/api", R"({"message_id":"1","command":"players/all"})", {{"Authorization", "Bearer jeton"}}, 1024);
    ASSERT_FALSE(sansDelai.ok());
    EXPECT_EQ(sansDelai.erreur().texte(), "pas de réponse en 0,2 s") << "the client's own deadline is left as it was";
}

TEST(TransportSortant, AReservedNameFailsAtOnceWithoutALookup) {
    ClientHTTP c(3000ms);
    // The reserved ending must be recognised in capitals, with a final dot and as the whole name.
    // The message keeps the name as written but drops the port.
    for (auto [url, texte] : {std::pair{"http://nom.invalid/api", "nom inconnu : nom.invalid"},
                              std::pair{"https://musique.Atelier.INVALID.:8095/api", "nom inconnu : musique.Atelier.INVALID."},
                              std::pair{"http://invalid:8095/", "nom inconnu : invalid"}}) {
        auto i = obtenirEnEchec(c, url);
        EXPECT_EQ(i.texte, texte);
        verifierDetail(i, url);
        EXPECT_LT(i.duree, 100ms) << url;
    }
}

TEST(TransportSortant, APeerThatHangsUpOrSpeaksInClearToTls) {
    PairDeTransport raccroche(PairDeTransport::Conduite::raccrocher);
    essai::FauxMA clair;
    // Keeps only host and port, the form in which the message names the peer.
    const std::string pairClair = clair.base().substr(std::string("http://").size());
    ClientHTTP c(3000ms);
    struct Cas {
        std::string url, texte;
    };
    for (const Cas& cas : {Cas{raccroche.base() + "/api", raccroche.base().substr(7) + " a fermé la connexion sans répondre"},
                           Cas{"https://" + pairClair + "/api", "échec de la négociation TLS avec " + pairClair}}) {
        auto i = obtenirEnEchec(c, cas.url);
        EXPECT_EQ(i.texte, cas.texte);
        verifierDetail(i, cas.url);
    }
}

TEST(TransportSortant, CertificatesTheSystemsAuthoritiesDoNotVouchFor) {
    essai::DossierTemporaire d;
    const auto autoSigne = essai::certificat(d.chemin(), "auto-signe");
    essai::OptionsCertificat o;
    o.autorite = true;
    const auto autorite = essai::certificat(d.chemin(), "autorite-atelier", o);
    const auto signe = essai::certificat(d.chemin(), "signe", {}, &autorite);
    struct Cas {
        const essai::Certificat* certificat;
        std::string texte;
    };
    ClientHTTP c(3000ms);
    for (const Cas& cas :
         {Cas{&autoSigne, "certificat refusé : auto-signé"}, Cas{&signe, "certificat refusé : émetteur inconnu"}}) {
        // A new peer for each case, since the certificate is loaded at construction. Its files
        // must still exist then, so `d` has to outlive the loop.
        PairDeTransport tls(PairDeTransport::Conduite::tls, cas.certificat);
        const std::string url = tls.base("https") + "/api";
        auto i = obtenirEnEchec(c, url);
        EXPECT_EQ(i.texte, cas.texte);
        verifierDetail(i, url);
    }
}

}  // namespace
