#pragma once
// SHA-256, hexadecimal text and the constant-time comparison of secrets.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tabloire::plateforme {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void ajouter(const void* octets, std::size_t taille);
    std::array<std::uint8_t, 32> terminer();

private:
    struct Contexte;
    std::unique_ptr<Contexte> contexte_;
};

std::array<std::uint8_t, 32> sha256(std::string_view octets);

// Lowercase hexadecimal text of the bytes.
std::string hexadecimal(const std::uint8_t* octets, std::size_t taille);

// Equal texts, compared over all their bytes in a time that does not depend on
// where they differ; texts of different lengths differ.
bool egauxEnTempsConstant(std::string_view a, std::string_view b);

}  // namespace tabloire::plateforme
