/*
 * Appends JSON tokens to the caller's text and places commas from one flag, virgule_, set once a
 * value has ended. The scalar methods call avantValeur, write, then set the flag; cle clears it so
 * that the value follows its colon directly. Nesting is not tracked, so callers must pair openings
 * with closings and put a cle before each object member.
 */
#include "plateforme/json/ecriture.hpp"

#include <charconv>
#include <cmath>

#include "plateforme/base64.hpp"
#include "plateforme/texte.hpp"

namespace tabloire::plateforme::json {

namespace {

constexpr char hex[] = "0123456789abcdef";

void ajouterTexte(std::string& sortie, std::string_view s) {
    sortie.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"': sortie += "\\\""; break;
                case '\\': sortie += "\\\\"; break;
                case '\b': sortie += "\\b"; break;
                case '\f': sortie += "\\f"; break;
                case '\n': sortie += "\\n"; break;
                case '\r': sortie += "\\r"; break;
                case '\t': sortie += "\\t"; break;
                case '<': case '>': case '&':
                    sortie += "\\u00";
                    sortie.push_back(hex[c >> 4]);
                    sortie.push_back(hex[c & 0xF]);
                    break;
                default:
                    if (c < 0x20) {
                        sortie += "\\u00";
                        sortie.push_back(hex[c >> 4]);
                        sortie.push_back(hex[c & 0xF]);
                    } else {
                        sortie.push_back(static_cast<char>(c));
                    }
            }
            continue;
        }
        // lireCaractere must advance i even when it returns a negative value, or this loop would
        // never end.
        std::size_t debut = i;
        std::int32_t cp = lireCaractere(s, i);
        if (cp < 0) {
            sortie += "\\ufffd";
        } else if (cp == 0x2028) {
            sortie += "\\u2028";
        } else if (cp == 0x2029) {
            sortie += "\\u2029";
        } else {
            sortie.append(s.substr(debut, i - debut));
        }
    }
    sortie.push_back('"');
}

}  // namespace

std::string texteJSON(std::string_view s) {
    std::string sortie;
    ajouterTexte(sortie, s);
    return sortie;
}

// After {"a":1 the flag is set, so cle("b") appends ,"b": and the next value gets no comma.
void EcrivainJSON::cle(std::string_view nom) {
    avantValeur();
    ajouterTexte(sortie_, nom);
    sortie_.push_back(':');
    virgule_ = false;
}

void EcrivainJSON::texte(std::string_view s) {
    avantValeur();
    ajouterTexte(sortie_, s);
    virgule_ = true;
}

void EcrivainJSON::booleen(bool b) {
    avantValeur();
    sortie_ += b ? "true" : "false";
    virgule_ = true;
}

void EcrivainJSON::reel(double x) {
    avantValeur();
    // Set before the early return, so that a null also gets its comma afterwards.
    virgule_ = true;
    if (!std::isfinite(x)) {
        sortie_ += "null";  // JSON has no such numbers
        return;
    }
    // A negative zero as "0": "-0" reads back as the integer 0, and the
    // text would change from one writing to the next.
    if (x == 0) x = 0;
    // Shortest text that reads back as the same number; exponent form only
    // for very small and very large magnitudes.
    char tampon[40];
    double a = std::fabs(x);
    // 1e-6 prints as 0.000001, 1e-7 in exponent form. Fixed form stays below 22 integer digits,
    // which fits the buffer.
    bool exposant = a != 0 && (a < 1e-6 || a >= 1e21);
    auto [fin, ec] = std::to_chars(tampon, tampon + sizeof tampon, x,
                                   exposant ? std::chars_format::scientific : std::chars_format::fixed);
    std::size_t n = static_cast<std::size_t>(fin - tampon);
    // 1.5e-07 becomes 1.5e-7; e-10 has no leading zero and stays. Positive exponents start at 21,
    // so they need no trimming.
    if (exposant && n >= 4 && tampon[n - 4] == 'e' && tampon[n - 3] == '-' && tampon[n - 2] == '0') {
        tampon[n - 2] = tampon[n - 1];  // e-07 → e-7
        --n;
    }
    sortie_.append(tampon, n);
}

void EcrivainJSON::nul() {
    avantValeur();
    sortie_ += "null";
    virgule_ = true;
}

void EcrivainJSON::octets(const Octets& b) {
    avantValeur();
    sortie_.push_back('"');
    sortie_ += base64(b.data(), b.size());
    sortie_.push_back('"');
    virgule_ = true;
}

// The text must be one complete value, as nothing is checked here. An empty one would leave a key
// without a value, which is why ecrire sends an empty Brut to nul.
void EcrivainJSON::brut(std::string_view json) {
    avantValeur();
    sortie_.append(json);
    virgule_ = true;
}

}  // namespace tabloire::plateforme::json
