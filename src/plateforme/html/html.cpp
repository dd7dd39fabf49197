/*
 * Builds HTML by appending to one string, passing outside text through the escaping that its place
 * requires. A single routine escapes element text and attribute values; URLs first pass a scheme
 * check and percent-encoding, and CSS values are compared with a short list of accepted forms. The
 * document's methods combine these with literal markup. They do not track open elements, so the
 * caller must keep the order of opening, attributes, end of tag, content and closing.
 */
#include "plateforme/html/html.hpp"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "plateforme/texte.hpp"

namespace tabloire::plateforme::html {

namespace {

bool estHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool estLettre(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool estChiffre(char c) { return c >= '0' && c <= '9'; }

// Escapes for element text (`attribut` false) or a quoted attribute value,
// after the text is made valid UTF-8 without NUL.
void echapper(std::string& sortie, std::string_view s, bool attribut) {
    sortie.reserve(sortie.size() + s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t debut = i;
            // lireCaractere moves `i` past what it read, and the loop relies on that even for
            // invalid bytes, since `continue` skips the increment below. A negative result is
            // written as U+FFFD; a valid sequence is copied unchanged.
            if (lireCaractere(s, i) < 0) {
                sortie += "\xEF\xBF\xBD";
            } else {
                sortie.append(s.substr(debut, i - debut));
            }
            continue;
        }
        ++i;
        switch (c) {
            case '&': sortie += "&amp;"; break;
            case '<': sortie += "&lt;"; break;
            case '>': sortie += "&gt;"; break;
            case '\0': sortie += "\xEF\xBF\xBD"; break;
            // Quotes matter just inside a quoted value, so element text keeps them readable.
            case '"': sortie += attribut ? "&#34;" : "\""; break;
            case '\'': sortie += attribut ? "&#39;" : "'"; break;
            default: sortie.push_back(static_cast<char>(c));
        }
    }
}

// The scheme of a URL, lower-cased, or empty when it has none: letters,
// digits, "+", "-" and "." before the first ":", and no "/", "?" or "#"
// before it.
std::string schema(std::string_view s) {
    auto deuxPoints = s.find(':');
    if (deuxPoints == std::string_view::npos) return {};
    // A colon after one of these belongs to a path, query or fragment: "/a:b" has no scheme and is
    // relative.
    auto separateur = s.find_first_of("/?#");
    if (separateur != std::string_view::npos && separateur < deuxPoints) return {};
    std::string resultat;
    // ASCII lower-casing by hand, independent of the locale, so that "HTTPS:" compares equal to
    // "https".
    for (char c : s.substr(0, deuxPoints)) resultat.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return resultat;
}

// Bytes a URL keeps as they are besides the unreserved ones: RFC 3986's
// reserved ones.
constexpr std::string_view reservesURL = ":/?#[]@!$&'()*+,;=";

// Checks characters, not the count or range of the figures. Since ";", quotes and inner
// parentheses are refused, the value cannot end its property or call another function.
bool notationCouleur(std::string_view s) {
    for (std::string_view fonction : {"rgb(", "rgba(", "hsl(", "hsla("}) {
        if (s.size() > fonction.size() && s.substr(0, fonction.size()) == fonction && s.back() == ')') {
            for (char c : s.substr(fonction.size(), s.size() - fonction.size() - 1)) {
                if (!estChiffre(c) && c != ',' && c != '.' && c != '%' && c != ' ') return false;
            }
            return true;
        }
    }
    return false;
}

}  // namespace

std::string texte(std::string_view s) {
    std::string sortie;
    echapper(sortie, s, false);
    return sortie;
}

std::string attribut(std::string_view s) {
    std::string sortie;
    echapper(sortie, s, true);
    return sortie;
}

bool urlSure(std::string_view s) {
    // Browsers drop leading blanks and controls before reading the scheme,
    // and tabs and line feeds anywhere: read it as they do.
    std::string nettoyee;
    for (char c : s) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        // Blanks and controls are dropped just at the head. Thus " java\nscript:x" is read as
        // "javascript:x" and refused.
        if (nettoyee.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
        nettoyee.push_back(c);
    }
    std::string sch = schema(nettoyee);
    // A list of accepted schemes, so an unknown one is refused. Odd text before the colon, as in
    // "a b:c", counts as an unknown scheme too.
    return sch.empty() || sch == "http" || sch == "https" || sch == "mailto";
}

std::string url(std::string_view s) {
    if (!urlSure(s)) return std::string(urlInerte);
    // The order matters: "&" is a legal URL byte that the encoding keeps, and the attribute
    // escaping then makes it "&amp;". "a b&c" becomes "a%20b&amp;c".
    return attribut(encoderPourcent(s, reservesURL, true));
}

// With nothing reserved and existing escapes not kept, "a/b%20" becomes "a%2Fb%2520": the piece
// cannot add a path segment or start a query.
std::string morceauURL(std::string_view s) { return encoderPourcent(s, {}, false); }

bool valeurCSSSure(std::string_view s) {
    if (s.empty()) return false;
    if (s.front() == '#') {
        // Digits after the "#": "#fff" gives 3 and "#1a2b3c" gives 6.
        std::size_t n = s.size() - 1;
        if (n != 3 && n != 4 && n != 6 && n != 8) return false;
        for (char c : s.substr(1)) {
            if (!estHex(c)) return false;
        }
        return true;
    }
    bool nom = true;
    // Any run of letters passes, known colour or not; an unknown name is simply ignored by the
    // browser.
    for (char c : s) nom = nom && estLettre(c);
    return nom || notationCouleur(s);
}

std::string valeurCSS(std::string_view s) { return valeurCSSSure(s) ? std::string(s) : std::string(cssInerte); }

void Document::ouvrir(Balisage balise) {
    sortie_.push_back('<');
    sortie_.append(balise.texte());
}

// Leaves the quote open: the caller must append an escaped value and then the closing quote.
void Document::debutAttribut(Balisage nom) {
    sortie_.push_back(' ');
    sortie_.append(nom.texte());
    sortie_.append("=\"");
}

// Opens a whole style attribute, not one property of it. HTML keeps the first of two attributes
// with the same name, so an element should get a single style call.
void Document::debutStyle(Balisage propriete) {
    sortie_.append(" style=\"");
    sortie_.append(propriete.texte());
    sortie_.append(": ");
}

void Document::attribut(Balisage nom, std::string_view valeur) {
    debutAttribut(nom);
    echapper(sortie_, valeur, true);
    sortie_.push_back('"');
}

void Document::attribut(Balisage nom) {
    sortie_.push_back(' ');
    sortie_.append(nom.texte());
}

void Document::attributURL(Balisage nom, std::string_view u) {
    debutAttribut(nom);
    sortie_.append(url(u));
    sortie_.push_back('"');
}

void Document::attributStyle(Balisage propriete, std::string_view valeur) {
    debutStyle(propriete);
    // A safe value holds no quote, "<" or "&": nothing left to escape.
    sortie_.append(valeurCSS(valeur));
    sortie_.append(";\"");
}

void Document::attributStyle(const StyleDeConfiance& style) {
    sortie_.append(" style=\"");
    // The confidence covers the CSS, not the HTML around it: a quote in a font name, for instance,
    // must still not end the attribute.
    echapper(sortie_, style.texte, true);
    sortie_.push_back('"');
}

void Document::attributStyleEntier(Balisage propriete, std::int64_t nombre, Balisage unite) {
    debutStyle(propriete);
    fmt::format_to(std::back_inserter(sortie_), "{}", nombre);
    sortie_.append(unite.texte());
    sortie_.append(";\"");
}

void Document::attributStyleDecimal(Balisage propriete, double nombre, Balisage unite) {
    // NaN and infinities would be printed as "nan" or "inf", which are not CSS numbers.
    if (!std::isfinite(nombre)) nombre = 0;
    debutStyle(propriete);
    // fmt ignores the locale here, so the separator stays the point that CSS expects: 12.34 gives
    // "12.3".
    fmt::format_to(std::back_inserter(sortie_), "{:.1f}", nombre);
    sortie_.append(unite.texte());
    sortie_.append(";\"");
}

void Document::texte(std::string_view s) { echapper(sortie_, s, false); }

void Document::fermer(Balisage balise) {
    sortie_.append("</");
    sortie_.append(balise.texte());
    sortie_.push_back('>');
}

}  // namespace tabloire::plateforme::html
