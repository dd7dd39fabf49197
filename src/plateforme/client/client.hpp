#pragma once
// Outbound HTTP(S) on libcurl, with a total time-out per request (connection,
// TLS, sending, headers and body together): the client's own, or one a request
// gives for itself. Blocking: call it on the worker pool, never on an I/O
// thread. Safe for concurrent use: each request takes an idle handle of its
// own, and handles keep their connections between requests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plateforme/erreur.hpp"

namespace tabloire::plateforme {

struct ReponseSortante {
    long statut = 0;
    std::string texteStatut;  // "401 Unauthorized"
    std::string corps;        // at most the limit asked for
    bool coupe = false;       // the body went on beyond the limit (not read further)
};

class ClientHTTP {
public:
    explicit ClientHTTP(std::chrono::milliseconds delaiTotal);
    ~ClientHTTP();
    ClientHTTP(const ClientHTTP&) = delete;
    ClientHTTP& operator=(const ClientHTTP&) = delete;

    // A transport failure (refused, time-out, name, TLS) is an error that says
    // in French what failed (texteDeTransport), with the method, the address
    // and libcurl's own words as its detail, for the journal. `delai`, when
    // given, is this request's total deadline instead of the client's.
    Resultat<ReponseSortante> poster(const std::string& url, const std::string& corps,
                                     const std::vector<std::pair<std::string, std::string>>& entetes, std::size_t limiteCorps,
                                     std::optional<std::chrono::milliseconds> delai = std::nullopt);
    Resultat<ReponseSortante> obtenir(const std::string& url, std::size_t limiteCorps,
                                      std::optional<std::chrono::milliseconds> delai = std::nullopt);

    std::chrono::milliseconds delai() const { return delai_; }

    // From any thread: the requests in flight end within a second or so,
    // failed, and no new one leaves (the server stops; its pools are joined
    // next and must not wait out a service that does not answer).
    void interrompre() { interrompu_ = true; }

private:
    struct Poignee;
    struct Pret;
    Resultat<ReponseSortante> executer(const char* methode, const std::string& url, const std::string* corps,
                                       const std::vector<std::pair<std::string, std::string>>& entetes, std::size_t limite,
                                       std::chrono::milliseconds delai);

    std::chrono::milliseconds delai_;
    std::mutex mu_;
    std::vector<std::unique_ptr<Poignee>> libres_;
    std::atomic<bool> interrompu_{false};
};

// "401 Unauthorized": the code and its usual reason phrase.
std::string texteDeStatut(long statut);

// A transport failure as libcurl reports it.
struct EchecTransport {
    int code = 0;  // the CURLcode
    long errnoSysteme = 0;  // CURLINFO_OS_ERRNO, for a connection that failed
    long verification = 0;  // CURLINFO_SSL_VERIFYRESULT (an X509_V_ERR_*), for a refused certificate
    std::string url;
    std::chrono::milliseconds delai{0};  // the request's deadline
};

// What the screen says of it, in French, naming the peer as the address
// gives it ("connexion refusée par 127.0.0.1:9", "pas de réponse en 3 s",
// "nom inconnu : exemple.invalid", "certificat refusé : auto-signé"); a
// failure it has no words for is "échec de l'échange avec HOST:PORT".
std::string texteDeTransport(const EchecTransport& e);

}  // namespace tabloire::plateforme
