#pragma once
// Outbound HTTP(S) on libcurl, with a total time-out per request (connection,
// TLS, sending, headers and body together). Blocking: call it on the worker
// pool, never on an I/O thread. Safe for concurrent use: each request takes an
// idle handle of its own, and handles keep their connections between requests.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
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

    // A transport failure (refused, time-out, name, TLS) is an error whose text
    // names the method and the address.
    Resultat<ReponseSortante> poster(const std::string& url, const std::string& corps,
                                     const std::vector<std::pair<std::string, std::string>>& entetes,
                                     std::size_t limiteCorps);
    Resultat<ReponseSortante> obtenir(const std::string& url, std::size_t limiteCorps);

    std::chrono::milliseconds delai() const { return delai_; }

private:
    struct Poignee;
    struct Pret;
    Resultat<ReponseSortante> executer(const char* methode, const std::string& url, const std::string* corps,
                                       const std::vector<std::pair<std::string, std::string>>& entetes,
                                       std::size_t limite);

    std::chrono::milliseconds delai_;
    std::mutex mu_;
    std::vector<std::unique_ptr<Poignee>> libres_;
};

// "401 Unauthorized": the code and its usual reason phrase.
std::string texteDeStatut(long statut);

}  // namespace tabloire::plateforme
