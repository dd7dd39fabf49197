/*
 * Checks a Content-Type header from left to right and gives its type in lower case. The part
 * before the first semicolon must be two tokens around a slash. A loop then consumes the
 * parameters one by one, only to reject malformed ones, as their values are not kept. The cutting
 * is done with views into the caller's text, and the result alone is a copy.
 */
#include "plateforme/http/media.hpp"

#include <algorithm>

namespace tabloire::plateforme {

namespace {

// RFC 7230 token characters.
bool caractereDeJeton(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool jeton(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), caractereDeJeton); }

std::string_view rogner(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

Resultat<std::string> typeDeMedia(std::string_view entete) {
    auto pointVirgule = entete.find(';');
    std::string_view type = rogner(entete.substr(0, pointVirgule));
    auto barre = type.find('/');
    // An empty header has no slash and fails here; "a/b/c" fails too, as a slash is not a token
    // character.
    if (barre == std::string_view::npos || !jeton(type.substr(0, barre)) || !jeton(type.substr(barre + 1)))
        return Erreur("type de média invalide");
    // Each parameter: name=token or name="quoted".
    std::string_view reste = pointVirgule == std::string_view::npos ? std::string_view{} : entete.substr(pointVirgule + 1);
    // Nothing but blanks after a semicolon ends the loop, so "a/b;" passes, whereas "a/b;;c=d"
    // fails on the name ";c".
    while (!rogner(reste).empty()) {
        reste = rogner(reste);
        auto egal = reste.find('=');
        if (egal == std::string_view::npos || !jeton(rogner(reste.substr(0, egal))))
            return Erreur("paramètre de média invalide");
        reste = rogner(reste.substr(egal + 1));
        if (!reste.empty() && reste.front() == '"') {
            std::size_t i = 1;
            for (; i < reste.size() && reste[i] != '"'; ++i) {
                // The escaped character is skipped, so an escaped quote does not close the string.
                // After a final backslash `i` goes past the end, hence the >= below.
                if (reste[i] == '\\') ++i;
            }
            if (i >= reste.size()) return Erreur("paramètre de média invalide");
            reste.remove_prefix(i + 1);
        } else {
            std::size_t i = 0;
            while (i < reste.size() && caractereDeJeton(reste[i])) ++i;
            if (i == 0) return Erreur("paramètre de média invalide");
            reste.remove_prefix(i);
        }
        reste = rogner(reste);
        if (reste.empty()) break;
        if (reste.front() != ';') return Erreur("paramètre de média invalide");
        reste.remove_prefix(1);
    }
    std::string bas(type);
    std::transform(bas.begin(), bas.end(), bas.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return bas;
}

}  // namespace tabloire::plateforme
