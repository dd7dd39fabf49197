#pragma once
// Route matching on method and path patterns, without sockets:
//  - "{nom}" stands for exactly one non-empty path segment;
//  - a pattern that ends with "/" takes every path below it ("GET /");
//  - a GET pattern also answers HEAD;
//  - when several patterns match, the most specific wins (literal segments
//    before wildcards, exact paths before subtrees, exact methods first);
//  - a path that some pattern takes with another method gives 405 and the
//    list of allowed methods; a path no pattern takes gives 404;
//  - a path that is not clean ("//a", "/a/../b") is redirected to its clean form,
//    percent-encoded so that the Location stays on this server.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tabloire::plateforme {

struct Decision {
    enum class Genre { trouvee, introuvable, methodeNonPermise, redirection };
    Genre genre = Genre::introuvable;
    std::size_t route = 0;                                        // trouvee: index of the pattern
    std::vector<std::pair<std::string, std::string>> parametres;  // trouvee: wildcard values
    std::string autorisees;                                       // methodeNonPermise: the Allow header
    std::string cible;                                            // redirection: the clean path, encoded

    std::string_view parametre(std::string_view nom) const;
};

class Routeur {
public:
    // Registers "METHOD /path"; returns its index. Throws std::invalid_argument
    // on a malformed pattern or one registered twice.
    std::size_t ajouter(std::string_view motif);

    // `chemin` is the request target's path, still percent-encoded.
    Decision trouver(std::string_view methode, std::string_view chemin) const;

private:
    struct Segment {
        bool joker = false;
        std::string texte;  // literal text, or the wildcard's name
    };
    struct Motif {
        std::string methode;
        std::vector<Segment> segments;
        bool sousArbre = false;
        std::string texte;
    };

    static bool plusPrecis(const Motif& a, const Motif& b, std::string_view methode);

    std::vector<Motif> motifs_;
};

// The clean form of a path: one "/" between segments, no "." nor ".."
// segment, a final "/" kept.
std::string cheminPropre(std::string_view chemin);

// What a Location may carry of a request's path and query. Every byte outside
// RFC 3986's pchar (unreserved, sub-delims, ":", "@") is percent-encoded,
// besides "/" in a path and "/" and "?" in a query; "%" stays when it starts
// a %XX triplet, so that encoded text is not encoded twice. Thus no "\",
// control byte, space nor byte of 0x80 or more reaches the header, where
// browsers would read "/\host" as another host. The path starts with one "/"
// only, never "//".
std::string cheminPourLocation(std::string_view chemin);
std::string requetePourLocation(std::string_view requete);

// Percent-decoding of one path segment; the text unchanged when malformed.
std::string decoderPourcent(std::string_view s);

}  // namespace tabloire::plateforme
