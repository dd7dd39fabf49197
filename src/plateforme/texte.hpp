#pragma once
// Text helpers shared by the message formats: code points, %q quoting, the
// compact duration notation, and UTF-8 repair.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tabloire::plateforme {

// Number of Unicode code points (an invalid byte counts as one).
std::size_t nombreDeCaracteres(std::string_view s);

// The first `n` code points of `s` (an invalid byte counts as one).
std::string_view premiersCaracteres(std::string_view s, std::size_t n);

// %q: `s` in double quotes, with backslash escapes for quotes, backslashes,
// control and other non-printable characters, and invalid bytes (\xNN).
std::string guillemets(std::string_view s);

// %.40q and the like: quoted after cutting `s` to its first `n` code points.
std::string guillemets(std::string_view s, std::size_t n);

// %v of a duration: 45s, 1h2m3s, 1.5s, 250ms, 0s.
std::string dureeCompacte(std::chrono::nanoseconds d);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8Repare(std::string_view s);

// Decodes one code point at `i`, advancing `i`; -1 for an invalid byte
// (then `i` advances by one).
std::int32_t lireCaractere(std::string_view s, std::size_t& i);

// Appends the UTF-8 bytes of code point `cp` (at most U+10FFFF).
void ajouterUtf8(std::string& sortie, std::int32_t cp);

// Lower case by Unicode's simple case mapping, code point by code point
// ("ÉCOLE" → "école", "Ω" → "ω", "İ" → "i"); invalid bytes kept. Only ASCII
// letters are lowered when the C.UTF-8 locale is missing.
std::string minuscules(std::string_view s);

// Percent-encodes (%XX, upper-case) every byte but ASCII letters, digits,
// "-._~" and the bytes of `gardes`; with `triplets`, a "%" that starts a
// valid %XX stays as it is, so encoding twice changes nothing.
std::string encoderPourcent(std::string_view s, std::string_view gardes, bool triplets);

// Equal texts but for the case of ASCII letters.
bool egauxSansCasse(std::string_view a, std::string_view b);

// Trims ASCII and Unicode white space from both ends.
std::string_view sansBlancs(std::string_view s);

}  // namespace tabloire::plateforme
