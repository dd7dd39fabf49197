/*
 * Picks the route of a request from its method and path. `ajouter` cuts each pattern into literal
 * and wildcard segments once, at registration. `trouver` first redirects a path that differs from
 * its clean form, then cuts it the same way, decodes each segment and tries the patterns in turn,
 * keeping the most specific match and, in case none fits, the methods that would have been
 * accepted. A route is known by its index, which is its registration order.
 */
#include "plateforme/http/routeur.hpp"

#include <algorithm>
#include <stdexcept>

#include "plateforme/texte.hpp"

namespace tabloire::plateforme {

std::string_view Decision::parametre(std::string_view nom) const {
    for (const auto& [n, v] : parametres) {
        if (n == nom) return v;
    }
    return {};
}

namespace {

std::vector<std::string_view> decouper(std::string_view chemin) {
    // "/" → {}, "/a" → {a}, "/a/" → {a, ""}
    std::vector<std::string_view> segments;
    // The root has no segment at all, while any other final "/" leaves an empty last one;
    // `ajouter` and `trouver` both rely on that difference.
    if (chemin.empty() || chemin == "/") return segments;
    chemin.remove_prefix(1);
    while (true) {
        auto fin = chemin.find('/');
        segments.push_back(chemin.substr(0, fin));
        if (fin == std::string_view::npos) break;
        chemin.remove_prefix(fin + 1);
    }
    return segments;
}

int valeurHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What a path may hold besides the unreserved bytes (RFC 3986's pchar and
// "/"), and a query besides ("?").
constexpr std::string_view gardesDuChemin = "!$&'()*+,;=:@/";
constexpr std::string_view gardesDeLaRequete = "!$&'()*+,;=:@/?";

}  // namespace

std::string cheminPourLocation(std::string_view chemin) {
    std::string encode = encoderPourcent(chemin, gardesDuChemin, true);
    // Leading slashes are reduced to one: "//a/b" becomes "/a/b", since a Location starting with
    // "//" would name a host.
    auto debut = encode.find_first_not_of('/');
    if (debut == std::string::npos) return "/";
    return "/" + encode.substr(debut);
}

std::string requetePourLocation(std::string_view requete) {
    return encoderPourcent(requete, gardesDeLaRequete, true);
}

std::string decoderPourcent(std::string_view s) {
    std::string sortie;
    sortie.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            sortie.push_back(s[i]);
            continue;
        }
        // A cut or non-hexadecimal triplet gives back the whole input, not the part decoded so
        // far: "%41%4" stays "%41%4" and does not become "A%4".
        if (i + 2 >= s.size()) return std::string(s);
        int h = valeurHex(s[i + 1]);
        int l = valeurHex(s[i + 2]);
        if (h < 0 || l < 0) return std::string(s);
        // For "%2F", 2 * 16 + 15 = 47, the code of "/".
        sortie.push_back(static_cast<char>(h * 16 + l));
        i += 2;
    }
    return sortie;
}

// Keeps a stack of segments that ".." pops, and ".." at the root is dropped. "/a/./b/../c/" stacks
// a, b, pops b, stacks c and gives "/a/c/".
std::string cheminPropre(std::string_view chemin) {
    if (chemin.empty()) return "/";
    std::vector<std::string_view> pile;
    std::string_view reste = chemin;
    while (!reste.empty()) {
        auto fin = reste.find('/');
        std::string_view seg = reste.substr(0, fin);
        reste = fin == std::string_view::npos ? std::string_view{} : reste.substr(fin + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!pile.empty()) pile.pop_back();
            continue;
        }
        pile.push_back(seg);
    }
    std::string propre;
    for (auto seg : pile) {
        propre.push_back('/');
        propre.append(seg);
    }
    // Returning here keeps the final slash below from turning an empty result into "//" or
    // doubling the root.
    if (propre.empty()) return "/";
    if (chemin.back() == '/') propre.push_back('/');  // a final "/" stays
    return propre;
}

std::size_t Routeur::ajouter(std::string_view texte) {
    auto blanc = texte.find(' ');
    if (blanc == std::string_view::npos || blanc == 0) throw std::invalid_argument("motif sans méthode");
    Motif m;
    m.texte = std::string(texte);
    m.methode = std::string(texte.substr(0, blanc));
    std::string_view chemin = texte.substr(blanc + 1);
    if (chemin.empty() || chemin.front() != '/') throw std::invalid_argument("motif sans chemin");
    auto segments = decouper(chemin);
    if (!segments.empty() && segments.back().empty()) {
        m.sousArbre = true;
        segments.pop_back();
    }
    // "/" yields no segment, so the test above cannot see its final slash.
    if (chemin == "/") m.sousArbre = true;
    for (auto s : segments) {
        if (s.empty()) throw std::invalid_argument("segment vide dans un motif");
        Segment seg;
        // "{}" has no name and is taken as literal text.
        if (s.front() == '{' && s.back() == '}' && s.size() > 2) {
            seg.joker = true;
            seg.texte = std::string(s.substr(1, s.size() - 2));
        } else {
            seg.texte = std::string(s);
        }
        m.segments.push_back(std::move(seg));
    }
    for (const auto& autre : motifs_) {
        if (autre.methode != m.methode || autre.sousArbre != m.sousArbre ||
            autre.segments.size() != m.segments.size())
            continue;
        bool meme = true;
        for (std::size_t i = 0; i < m.segments.size() && meme; ++i) {
            const auto& a = autre.segments[i];
            const auto& b = m.segments[i];
            // Wildcard names are not compared: "/a/{x}" and "/a/{y}" match the same paths and
            // count as one pattern.
            meme = a.joker == b.joker && (a.joker || a.texte == b.texte);
        }
        if (meme) throw std::invalid_argument("motif déjà enregistré : " + m.texte);
    }
    motifs_.push_back(std::move(m));
    // `TableDesRoutes` stores its handlers in the same order and uses this index for them. Each
    // throw comes before the insertion, so a refused pattern leaves both lists in step.
    return motifs_.size() - 1;
}

bool Routeur::plusPrecis(const Motif& a, const Motif& b, std::string_view methode) {
    std::size_t n = std::min(a.segments.size(), b.segments.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The first position where just one pattern is literal decides, before any length: for
        // "/a/b", the subtree "/a/" beats "/{x}/b".
        if (a.segments[i].joker != b.segments[i].joker) return !a.segments[i].joker;
    }
    if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
    if (a.sousArbre != b.sousArbre) return !a.sousArbre;
    // Matters for HEAD, which a GET pattern also accepts: a HEAD pattern of the same shape wins. A
    // full tie gives false, so the pattern found first stays.
    return a.methode == methode && b.methode != methode;
}

Decision Routeur::trouver(std::string_view methode, std::string_view chemin) const {
    Decision d;
    std::string propre = cheminPropre(chemin);
    if (propre != chemin) {
        d.genre = Decision::Genre::redirection;
        d.cible = cheminPourLocation(propre);
        return d;
    }
    auto segmentsBruts = decouper(chemin);
    std::vector<std::string> segments;
    segments.reserve(segmentsBruts.size());
    // Decoding comes after the cutting, so "%2F" does not split a segment: "/a%2Fb" is the single
    // segment "a/b", and a wildcard's value may hold a slash.
    for (auto s : segmentsBruts) segments.push_back(decoderPourcent(s));

    const Motif* meilleur = nullptr;
    std::size_t indexMeilleur = 0;
    std::vector<std::string> autorisees;
    for (std::size_t i = 0; i < motifs_.size(); ++i) {
        const Motif& m = motifs_[i];
        // A subtree also takes its own root without the final slash: "/a/" holds the segment a and
        // accepts "/a". An exact "/a" refuses "/a/", which has two segments.
        bool chemins = m.sousArbre ? segments.size() >= m.segments.size() : segments.size() == m.segments.size();
        for (std::size_t k = 0; chemins && k < m.segments.size(); ++k) {
            const auto& seg = m.segments[k];
            // The empty segment left by a final slash never fills a wildcard, so "/a/" does not
            // match "/a/{x}".
            chemins = seg.joker ? !segments[k].empty() : seg.texte == segments[k];
        }
        if (!chemins) continue;
        bool methodes = m.methode == methode || (m.methode == "GET" && methode == "HEAD");
        if (!methodes) {
            // The path fits but the method does not; this is used only if no other pattern takes
            // the request.
            autorisees.push_back(m.methode);
            if (m.methode == "GET") autorisees.push_back("HEAD");
            continue;
        }
        if (!meilleur || plusPrecis(m, *meilleur, methode)) {
            meilleur = &m;
            indexMeilleur = i;
        }
    }
    if (meilleur) {
        d.genre = Decision::Genre::trouvee;
        d.route = indexMeilleur;
        for (std::size_t k = 0; k < meilleur->segments.size(); ++k) {
            if (meilleur->segments[k].joker) d.parametres.emplace_back(meilleur->segments[k].texte, segments[k]);
        }
        return d;
    }
    if (!autorisees.empty()) {
        // std::unique drops adjacent duplicates only, so the sort must come first. GET, HEAD, GET,
        // HEAD ends as "GET, HEAD".
        std::sort(autorisees.begin(), autorisees.end());
        autorisees.erase(std::unique(autorisees.begin(), autorisees.end()), autorisees.end());
        d.genre = Decision::Genre::methodeNonPermise;
        for (std::size_t i = 0; i < autorisees.size(); ++i) {
            if (i) d.autorisees += ", ";
            d.autorisees += autorisees[i];
        }
        return d;
    }
    d.genre = Decision::Genre::introuvable;
    return d;
}

}  // namespace tabloire::plateforme
