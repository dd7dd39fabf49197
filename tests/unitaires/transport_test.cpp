// The words of a transport failure, from what libcurl reports of it: every
// code the client puts in words, those no loopback socket can produce
// included (tests/integration/transport_test.cpp meets the others for real).

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cerrno>

#include "plateforme/client/client.hpp"

namespace {

using namespace std::chrono_literals;
using tabloire::plateforme::EchecTransport;
using tabloire::plateforme::texteDeTransport;

TEST(TexteDeTransport, EachFailureInFrenchNamingItsPeer) {
    struct Cas {
        // Filled by position in the rows below: curl code, system errno, OpenSSL verify result,
        // URL, time limit. A zero errno means none was reported, and X509_V_OK is itself zero.
        EchecTransport echec;
        // Compared in full, so accents, spacing and the decimal comma all count.
        std::string texte;
    };
    const std::string api = "http://127.0.0.1:8095/api";
    const std::string tls = "https://192.168.1.5:8095/api";
    std::vector<Cas> table{
        {{CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, "http://127.0.0.1:9/api", 3s}, "connexion refusée par 127.0.0.1:9"},
        {{CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, "http://[::1]:8095/api", 3s}, "connexion refusée par [::1]:8095"},
        {{CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, "http://musique.local/api", 3s}, "connexion refusée par musique.local:80"},
        {{CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, "musique.local:8095/api", 3s}, "connexion refusée par musique.local:8095"},
        {{CURLE_COULDNT_CONNECT, EHOSTUNREACH, 0, "http://192.0.2.7:8095/api", 3s}, "192.0.2.7:8095 injoignable : aucune route"},
        {{CURLE_COULDNT_CONNECT, ENETUNREACH, 0, "http://[2001:db8::7]:8095/api", 3s},
         "[2001:db8::7]:8095 injoignable : aucune route"},
        {{CURLE_COULDNT_CONNECT, 0, 0, "https://musique.example/api", 3s}, "connexion impossible à musique.example:443"},
        {{CURLE_OPERATION_TIMEDOUT, 0, 0, api, 3000ms}, "pas de réponse en 3 s"},
        {{CURLE_OPERATION_TIMEDOUT, 0, 0, api, 10s}, "pas de réponse en 10 s"},
        {{CURLE_OPERATION_TIMEDOUT, 0, 0, api, 500ms}, "pas de réponse en 0,5 s"},
        {{CURLE_OPERATION_TIMEDOUT, 0, 0, api, 1250ms}, "pas de réponse en 1,25 s"},
        {{CURLE_OPERATION_TIMEDOUT, 0, 0, api, 1ms}, "pas de réponse en 0,001 s"},
        {{CURLE_COULDNT_RESOLVE_HOST, 0, 0, "http://exemple.invalid:8095/api", 3s}, "nom inconnu : exemple.invalid"},
        {{CURLE_COULDNT_RESOLVE_HOST, 0, 0, "http://musique/api", 3s}, "nom inconnu : musique"},
        {{CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, tls, 3s}, "certificat refusé : auto-signé"},
        {{CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, tls, 3s},
         "certificat refusé : signé par une autorité inconnue"},
        {{CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, tls, 3s},
         "certificat refusé : émetteur inconnu"},
        {{CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_HAS_EXPIRED, tls, 3s}, "certificat refusé : expiré"},
        {{CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_NOT_YET_VALID, tls, 3s}, "certificat refusé : pas encore valable"},
        {{CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_REVOKED, tls, 3s}, "certificat refusé : révoqué"},
        {{CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_OK, tls, 3s}, "certificat refusé : il n'est pas au nom de 192.168.1.5"},
        {{CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_HOSTNAME_MISMATCH, "https://musique.atelier/api", 3s},
         "certificat refusé : il n'est pas au nom de musique.atelier"},
        {{CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_SIGNATURE_FAILURE, tls, 3s}, "certificat refusé : invérifiable"},
        {{CURLE_SSL_ISSUER_ERROR, 0, 0, tls, 3s}, "certificat refusé : émetteur inattendu"},
        {{CURLE_SSL_PINNEDPUBKEYNOTMATCH, 0, 0, tls, 3s}, "certificat refusé : clé publique inattendue"},
        {{CURLE_SSL_INVALIDCERTSTATUS, 0, 0, tls, 3s}, "certificat refusé : révocation invérifiable"},
        {{CURLE_SSL_CACERT_BADFILE, 0, 0, tls, 3s}, "certificat refusé : autorités de confiance illisibles sur cette machine"},
        {{CURLE_SSL_CONNECT_ERROR, 0, 0, tls, 3s}, "échec de la négociation TLS avec 192.168.1.5:8095"},
        {{CURLE_GOT_NOTHING, 0, 0, api, 3s}, "127.0.0.1:8095 a fermé la connexion sans répondre"},
        {{CURLE_RECV_ERROR, 0, 0, api, 3s}, "connexion coupée par 127.0.0.1:8095"},
        {{CURLE_SEND_ERROR, 0, 0, api, 3s}, "connexion coupée par 127.0.0.1:8095"},
        {{CURLE_WEIRD_SERVER_REPLY, 0, 0, api, 3s}, "réponse illisible de 127.0.0.1:8095"},
        {{CURLE_ABORTED_BY_CALLBACK, 0, 0, api, 3s}, "échange interrompu : le serveur s'arrête"},
        {{CURLE_URL_MALFORMAT, 0, 0, "http://[::1/api", 3s}, "adresse invalide : http://[::1/api"},
        {{CURLE_UNSUPPORTED_PROTOCOL, 0, 0, "ftp://musique/api", 3s}, "adresse invalide : ftp://musique/api"},
        {{CURLE_TOO_MANY_REDIRECTS, 0, 0, "http://musique:8095/api", 3s}, "échec de l'échange avec musique:8095"},
        {{CURLE_OUT_OF_MEMORY, 0, 0, "http://[::1/api", 3s}, "échec de l'échange avec http://[::1/api"},
    };
    for (const auto& c : table) {
        // A mismatch doesn't stop the loop, so one run shows every wrong row. Code and URL pick
        // out the row except among the timeouts, which share both; there the expected text tells
        // them apart.
        EXPECT_EQ(texteDeTransport(c.echec), c.texte) << "code " << c.echec.code << " " << c.echec.url;
    }
}

}  // namespace
