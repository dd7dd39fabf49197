/*
 * Turns bytes into code points and back, and builds quoting, cutting, repair, lowering and
 * trimming on that. The text loops share one decoder, lireCaractere, which moves the caller's
 * index past what it consumed and reports a malformed byte as -1; since it moves by at least one
 * byte, they end on any input. Percent-encoding and the ASCII comparison work on raw bytes
 * instead, and the duration notation stands apart. Apart from a locale made once for lower-casing,
 * the functions keep no state between calls.
 */
#include "plateforme/texte.hpp"

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

namespace tabloire::plateforme {

// Needs `i` < s.size(): the first byte is read unchecked. The lead byte gives the length and the
// top bits, then each continuation byte adds six: C3 A9 starts with 3, and 3 << 6 | 0x29 is
// U+00E9.
std::int32_t lireCaractere(std::string_view s, std::size_t& i) {
    const auto octet = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = octet(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    std::size_t longueur;
    std::int32_t cp;
    std::int32_t minimum;
    // C0 and C1 could only start overlong forms, F5 and above would pass U+10FFFF, and 80 to BF
    // are continuation bytes; all of these reach the last branch as invalid.
    if (c >= 0xC2 && c <= 0xDF) {
        longueur = 2, cp = c & 0x1F, minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        longueur = 3, cp = c & 0x0F, minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        longueur = 4, cp = c & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return -1;
    }
    // On any failure only the lead byte is consumed, so a good character after a broken sequence
    // is not swallowed: E2 82 41 reads as -1, -1, then "A".
    if (i + longueur > s.size()) {
        ++i;
        return -1;
    }
    for (std::size_t k = 1; k < longueur; ++k) {
        unsigned char suite = octet(i + k);
        if ((suite & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (suite & 0x3F);
    }
    // Well-formed bits can still be invalid: E0 80 80 is an overlong zero, ED A0 80 the surrogate
    // U+D800, F4 90 80 80 is 0x110000.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += longueur;
    return cp;
}

std::size_t nombreDeCaracteres(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) lireCaractere(s, i);
    return n;
}

// The result is a view into the bytes of `s`, so it lives no longer than they do. The cut falls
// between code points, and a text shorter than `n` comes back whole.
std::string_view premiersCaracteres(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) lireCaractere(s, i);
    return s.substr(0, i);
}

// The size of the code point picks one to four bytes: U+20AC takes three, E2 82 AC. Surrogates are
// not filtered here, so the caller must not pass them.
void ajouterUtf8(std::string& sortie, std::int32_t cp) {
    auto u = static_cast<std::uint32_t>(cp);
    if (u < 0x80) {
        sortie.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
        sortie.push_back(static_cast<char>(0xC0 | (u >> 6)));
        sortie.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
        sortie.push_back(static_cast<char>(0xE0 | (u >> 12)));
        sortie.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        sortie.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
        sortie.push_back(static_cast<char>(0xF0 | (u >> 18)));
        sortie.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
        sortie.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        sortie.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
}

namespace {

// Characters that %q escapes: controls, separators other than the blank,
// invisible format characters, private use and non-characters.
bool imprimable(std::int32_t cp) {
    // False means "escape it". The ranges below are fixed here rather than taken from the C
    // library, so the result does not depend on the locale.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    switch (cp) {
        case 0x00A0: case 0x00AD: case 0x061C: case 0x06DD: case 0x070F: case 0x1680:
        case 0x180E: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        case 0xFEFF: case 0xFFFE: case 0xFFFF:
            return false;
        default:
            break;
    }
    if (cp >= 0x0600 && cp <= 0x0605) return false;
    if (cp >= 0x2000 && cp <= 0x200F) return false;
    if (cp >= 0x202A && cp <= 0x202E) return false;
    if (cp >= 0x2060 && cp <= 0x206F) return false;
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;
    if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
    if (cp >= 0xF0000) return false;
    // The last two code points of each plane are non-characters; the mask ignores the plane and
    // the lowest bit, so U+1FFFE and U+1FFFF both match.
    if ((cp & 0xFFFE) == 0xFFFE) return false;
    return true;
}

}  // namespace

// Each `continue` inside the switch goes on to the next character of the loop, past the general
// cases below it.
std::string guillemets(std::string_view s) {
    std::string sortie;
    sortie.reserve(s.size() + 2);
    sortie.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        std::size_t debut = i;
        std::int32_t cp = lireCaractere(s, i);
        if (cp < 0) {
            // The byte is taken from the text because `cp` is only -1 here: a lone FF gives \xff.
            sortie += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[debut]));
            continue;
        }
        // These come before the printable test, which would let the quote and the backslash
        // through bare and break the quoting.
        switch (cp) {
            case '"': sortie += "\\\""; continue;
            case '\\': sortie += "\\\\"; continue;
            case '\a': sortie += "\\a"; continue;
            case '\b': sortie += "\\b"; continue;
            case '\f': sortie += "\\f"; continue;
            case '\n': sortie += "\\n"; continue;
            case '\r': sortie += "\\r"; continue;
            case '\t': sortie += "\\t"; continue;
            case '\v': sortie += "\\v"; continue;
            default: break;
        }
        if (imprimable(cp)) {
            sortie.append(s.substr(debut, i - debut));
        } else if (cp < 0x80) {
            sortie += fmt::format("\\x{:02x}", cp);
        } else if (cp < 0x10000) {
            sortie += fmt::format("\\u{:04x}", cp);
        } else {
            sortie += fmt::format("\\U{:08x}", cp);
        }
    }
    sortie.push_back('"');
    return sortie;
}

std::string guillemets(std::string_view s, std::size_t n) { return guillemets(premiersCaracteres(s, n)); }

std::string dureeCompacte(std::chrono::nanoseconds d) {
    // Written backwards into a small buffer, like the usual notation's reference
    // implementation: fraction without trailing zeros, leading zero units left out.
    char tampon[40];
    // `w` is the index of the first character written, and each write lowers it first. The longest
    // 64-bit duration, "-2562047h47m16.854775808s", takes 25 of the 40 bytes.
    std::size_t w = sizeof tampon;
    auto count = d.count();
    bool negatif = count < 0;
    // Negated as unsigned, because the lowest 64-bit count has no positive counterpart and a
    // signed negation would overflow.
    std::uint64_t u = negatif ? (~static_cast<std::uint64_t>(count) + 1) : static_cast<std::uint64_t>(count);

    // Takes `precision` digits off the low end of `v` and returns what is left. Zeros are dropped
    // until a digit other than 0 has been seen, and the point is written only if one was:
    // 1500000000 with 9 writes ".5" and returns 1.
    auto fraction = [&](std::uint64_t v, int precision) {
        bool ecrire = false;
        for (int k = 0; k < precision; ++k) {
            auto chiffre = v % 10;
            ecrire = ecrire || chiffre != 0;
            if (ecrire) tampon[--w] = static_cast<char>('0' + chiffre);
            v /= 10;
        }
        if (ecrire) tampon[--w] = '.';
        return v;
    };
    // Zero needs its own case, as the loop would write nothing: 3600 s must give "1h0m0s", not
    // "1hms".
    auto entier = [&](std::uint64_t v) {
        if (v == 0) {
            tampon[--w] = '0';
            return;
        }
        while (v > 0) {
            tampon[--w] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    };

    // Below one second a single unit is used, chosen so that the whole part is not zero: 1500 ns
    // is "1.5µs", 250000000 ns is "250ms".
    if (u < 1'000'000'000ULL) {
        if (u == 0) return "0s";
        tampon[--w] = 's';
        int precision;
        if (u < 1'000ULL) {
            precision = 0;
            tampon[--w] = 'n';
        } else if (u < 1'000'000ULL) {
            precision = 3;
            // The two UTF-8 bytes of "µ" are C2 B5; the second goes in first because the buffer
            // fills backwards.
            tampon[--w] = '\xB5';
            tampon[--w] = '\xC2';
        } else {
            precision = 6;
            tampon[--w] = 'm';
        }
        u = fraction(u, precision);
        entier(u);
    } else {
        tampon[--w] = 's';
        u = fraction(u, 9);
        entier(u % 60);
        u /= 60;
        if (u > 0) {
            tampon[--w] = 'm';
            entier(u % 60);
            u /= 60;
            if (u > 0) {
                tampon[--w] = 'h';
                entier(u);
            }
        }
    }
    if (negatif) tampon[--w] = '-';
    return std::string(tampon + w, sizeof tampon - w);
}

// Each invalid byte gets its own U+FFFD, so a truncated E2 82 gives two, and the result can be up
// to three times as long as the input.
std::string utf8Repare(std::string_view s) {
    std::string sortie;
    sortie.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t debut = i;
        std::int32_t cp = lireCaractere(s, i);
        if (cp < 0) {
            ajouterUtf8(sortie, 0xFFFD);
        } else {
            sortie.append(s.substr(debut, i - debut));
        }
    }
    return sortie;
}

namespace {

// glibc's C.UTF-8 carries Unicode's whole case tables. The locale is an object
// of its own, made once and never installed: setlocale would change the whole
// process under the other threads.
struct LocaleUtf8 {
    // newlocale gives a null handle when the locale is missing; both the destructor and minuscules
    // test for it.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    LocaleUtf8() = default;
    LocaleUtf8(const LocaleUtf8&) = delete;
    LocaleUtf8& operator=(const LocaleUtf8&) = delete;
    ~LocaleUtf8() {
        if (l) freelocale(l);
    }
};

// The static is built on the first call, and the language makes that initialisation thread-safe;
// the handle then stays valid until program exit.
locale_t localeUtf8() {
    static const LocaleUtf8 une;
    return une.l;
}

}  // namespace

// The length in bytes may change, as "İ" goes from two bytes to one, so the result cannot be
// written over the input in place.
std::string minuscules(std::string_view s) {
    locale_t l = localeUtf8();
    std::string sortie;
    sortie.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t debut = i;
        std::int32_t cp = lireCaractere(s, i);
        // -1 must not reach towlower_l or the encoder; invalid bytes fall through to the last
        // branch, which copies them as they came.
        if (l && cp >= 0) {
            ajouterUtf8(sortie, static_cast<std::int32_t>(towlower_l(static_cast<wint_t>(cp), l)));
        } else if (cp >= 'A' && cp <= 'Z') {
            sortie.push_back(static_cast<char>(cp - 'A' + 'a'));
        } else {
            sortie.append(s.substr(debut, i - debut));
        }
    }
    return sortie;
}

std::string encoderPourcent(std::string_view s, std::string_view gardes, bool triplets) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto estHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    std::string sortie;
    sortie.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool libre = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || gardes.find(c) != std::string_view::npos;
        // Only the "%" is copied on this turn; its two digits follow on the next turns as free
        // characters, in their own case. With `triplets`, "%2F" stays and "%2" becomes "%252";
        // without it, "%2F" becomes "%252F".
        bool triplet = triplets && c == '%' && i + 2 < s.size() && estHex(s[i + 1]) && estHex(s[i + 2]);
        if (libre || triplet) {
            sortie.push_back(c);
            continue;
        }
        // Unsigned before the shift: where char is signed, a byte such as C3 would give a negative
        // index into `hex`.
        auto o = static_cast<unsigned char>(c);
        sortie.push_back('%');
        sortie.push_back(hex[o >> 4]);
        sortie.push_back(hex[o & 0x0F]);
    }
    return sortie;
}

bool egauxSansCasse(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

// The -1 of an invalid byte is no blank, so trimming stops at it.
bool estBlanc(std::int32_t cp) {
    switch (cp) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

std::string_view sansBlancs(std::string_view s) {
    std::size_t debut = 0;
    while (debut < s.size()) {
        // `i` goes ahead on trial; `debut` follows only once the character has proved blank.
        std::size_t i = debut;
        if (!estBlanc(lireCaractere(s, i))) break;
        debut = i;
    }
    s.remove_prefix(debut);
    // From the end: step back over continuation bytes to find each character.
    while (!s.empty()) {
        // A UTF-8 character has at most four bytes, so at most three are stepped over; U+3000 (E3
        // 80 80) is found from its last byte in two steps.
        std::size_t debutDernier = s.size() - 1;
        while (debutDernier > 0 && (static_cast<unsigned char>(s[debutDernier]) & 0xC0) == 0x80 &&
               s.size() - debutDernier < 4) {
            --debutDernier;
        }
        std::size_t i = debutDernier;
        std::int32_t cp = lireCaractere(s, i);
        // The character must end exactly at the end of the text. In a blank followed by a stray
        // 80, the step back lands on the blank, and without this test both would be removed.
        if (i != s.size() || !estBlanc(cp)) break;
        s.remove_suffix(s.size() - debutDernier);
    }
    return s;
}

}  // namespace tabloire::plateforme
