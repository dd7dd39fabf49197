/*
 * Turns bytes into base64 text and back. Encoding packs three bytes at a time into a 24-bit number
 * and cuts it into four 6-bit indexes into `alphabet`; decoding runs the same steps backwards
 * through `valeurs`, a reverse table built from that alphabet at compile time, so the two
 * directions cannot drift apart.
 */
#include "plateforme/base64.hpp"

#include <array>

namespace tabloire::plateforme {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a character outside the alphabet. The loop stops at 64, so the literal's closing NUL
// stays invalid too.
constexpr std::array<std::int8_t, 256> valeurs = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}();

}  // namespace

std::string base64(const std::uint8_t* octets, std::size_t taille) {
    std::string sortie;
    // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    sortie.reserve((taille + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= taille; i += 3) {
        std::uint32_t n = (std::uint32_t{octets[i]} << 16) | (std::uint32_t{octets[i + 1]} << 8) | octets[i + 2];
        sortie.push_back(alphabet[(n >> 18) & 63]);
        sortie.push_back(alphabet[(n >> 12) & 63]);
        sortie.push_back(alphabet[(n >> 6) & 63]);
        sortie.push_back(alphabet[n & 63]);
    }
    // One byte left: its 8 bits fill two characters, the last four bits being zero. 0x4D gives
    // indexes 19 and 16, so "TQ==".
    if (taille - i == 1) {
        std::uint32_t n = std::uint32_t{octets[i]} << 16;
        sortie.push_back(alphabet[(n >> 18) & 63]);
        sortie.push_back(alphabet[(n >> 12) & 63]);
        sortie.append("==");
    } else if (taille - i == 2) {
        std::uint32_t n = (std::uint32_t{octets[i]} << 16) | (std::uint32_t{octets[i + 1]} << 8);
        sortie.push_back(alphabet[(n >> 18) & 63]);
        sortie.push_back(alphabet[(n >> 12) & 63]);
        sortie.push_back(alphabet[(n >> 6) & 63]);
        sortie.push_back('=');
    }
    return sortie;
}

std::optional<std::vector<std::uint8_t>> depuisBase64(std::string_view texte) {
    std::vector<std::uint8_t> sortie;
    sortie.reserve(texte.size() / 4 * 3);
    std::uint32_t quad[4];
    int n = 0;
    int remplissage = 0;
    for (char c : texte) {
        if (c == '\r' || c == '\n') continue;
        if (remplissage > 0 && c != '=') return std::nullopt;  // data after padding
        if (c == '=') {
            // Padding can only stand third or fourth in a group, since one byte already needs two
            // characters.
            if (n < 2) return std::nullopt;
            ++remplissage;
            quad[n++] = 0;
        } else {
            auto v = valeurs[static_cast<unsigned char>(c)];
            if (v < 0) return std::nullopt;
            quad[n++] = static_cast<std::uint32_t>(v);
        }
        if (n == 4) {
            std::uint32_t bloc = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
            sortie.push_back(static_cast<std::uint8_t>(bloc >> 16));
            if (remplissage < 2) sortie.push_back(static_cast<std::uint8_t>(bloc >> 8));
            if (remplissage < 1) sortie.push_back(static_cast<std::uint8_t>(bloc));
            n = 0;
            // With 3 here, a further character fails the test above and a further '=' fails on n <
            // 2; line breaks still pass.
            if (remplissage > 0) remplissage = 3;  // nothing may follow
        }
    }
    // A group left unfinished, such as "TQ" without its padding, is refused; empty text gives an
    // empty vector.
    if (n != 0) return std::nullopt;
    return sortie;
}

}  // namespace tabloire::plateforme
