/*
 * Computes SHA-256 through OpenSSL's EVP interface, incrementally with an object or in one call,
 * and offers hexadecimal output and a constant-time comparison. An object is fed any number of
 * times, then finished once.
 */
#include "plateforme/empreinte.hpp"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tabloire::plateforme {

// Defined here so that the header needs no OpenSSL include. EVP_MD_CTX_free accepts null, so a
// failed allocation needs no special case.
struct Sha256::Contexte {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Contexte() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : contexte_(std::make_unique<Contexte>()) {
    // When this throws, `contexte_` is already built and frees the context.
    if (!contexte_->ctx || EVP_DigestInit_ex(contexte_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 indisponible");
}

// Must stay in this file: unique_ptr needs the complete Contexte to delete it.
Sha256::~Sha256() = default;

void Sha256::ajouter(const void* octets, std::size_t taille) {
    EVP_DigestUpdate(contexte_->ctx, octets, taille);
}

std::array<std::uint8_t, 32> Sha256::terminer() {
    std::array<std::uint8_t, 32> resume{};
    unsigned int taille = 0;
    EVP_DigestFinal_ex(contexte_->ctx, resume.data(), &taille);
    return resume;
}

std::array<std::uint8_t, 32> sha256(std::string_view octets) {
    Sha256 h;
    h.ajouter(octets.data(), octets.size());
    return h.terminer();
}

std::string hexadecimal(const std::uint8_t* octets, std::size_t taille) {
    static constexpr char chiffres[] = "0123456789abcdef";
    std::string s;
    s.reserve(taille * 2);
    for (std::size_t i = 0; i < taille; ++i) {
        // High half first: 0xAF gives "af".
        s.push_back(chiffres[octets[i] >> 4]);
        s.push_back(chiffres[octets[i] & 0xF]);
    }
    return s;
}

bool egauxEnTempsConstant(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // An empty view may hold a null pointer, which is kept away from CRYPTO_memcmp.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tabloire::plateforme
