#pragma once
// Standard base64 with padding, the form bytes take in JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tabloire::plateforme {

std::string base64(const std::uint8_t* octets, std::size_t taille);

// Padding required, nothing but the alphabet; line breaks
// (\r and \n) are skipped. Absent on any other fault.
std::optional<std::vector<std::uint8_t>> depuisBase64(std::string_view texte);

}  // namespace tabloire::plateforme
