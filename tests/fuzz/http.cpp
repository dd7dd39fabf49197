// One HTTP request as the server takes it in, from its bytes (Beast's parser
// with the server's limits, the target's path and query, the router with the
// application's routes, the body read through its route's limit), without a
// socket. The first byte may ask for padding, so that the limits are within
// reach: a header line of 2 × (bytes 1-2) bytes after the request line, and
// 32 × (bytes 3-4) bytes after the request. What must hold: a header past
// 64 KiB or 100 fields (request line included, whole or still arriving) is
// refused with 431, never left waiting, and one within both is never refused
// for its size; a malformed one gets 400;
// every answer the server writes itself is a well-formed 404, 405 with its
// Allow, or 301 to a clean path of this server; a body never goes past its
// route's limit, and one cut there is refused with the limit's reason.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commun.hpp"
#include "etat/etat.hpp"
#include "etat/routes.hpp"
#include "plateforme/http/demande.hpp"
#include "plateforme/http/http.hpp"

namespace {

using fuzz::faute;

using tabloire::plateforme::limiteChamps;
using tabloire::plateforme::limiteEntetes;

struct Route {
    std::string_view motif;
    std::size_t limite;  // of its body
};

// The application's table (application/routes.cpp); the GET routes read no body.
constexpr Route routes[] = {
    {"POST /etat", tabloire::limiteEtat},
    {"POST /musique", tabloire::plateforme::limiteCommandeEcran},
    {"POST /touche", tabloire::plateforme::limiteCommandeEcran},
    {"GET /icone/{nom}", 0},
    {"GET /api/vue", 0},
    {"GET /flux", 0},
    {"GET /visualiseur", 0},
    {"GET /essai/trames", 0},
    {"GET /sante", 0},
    {"GET /", 0},
};

const tabloire::plateforme::TableDesRoutes& table() {
    static const tabloire::plateforme::TableDesRoutes t = [] {
        tabloire::plateforme::TableDesRoutes r;
        for (const Route& route : routes) {
            r.ajouter(route.motif, [](tabloire::plateforme::Echange&) -> boost::asio::awaitable<void> { co_return; });
        }
        return r;
    }();
    return t;
}

struct Reponse {
    unsigned statut = 0;
    std::vector<std::pair<std::string, std::string>> entetes;
    std::string corps;
    std::string_view entete(std::string_view nom) const {
        for (const auto& [n, v] : entetes) {
            if (tabloire::plateforme::egauxSansCasse(n, nom)) return v;
        }
        return {};
    }
};

// An answer as a client reads it, strictly: status line, header lines of a
// token and a value without control bytes, an empty line, then exactly
// Content-Length bytes, or the rest when the connection closes.
Reponse lireReponse(std::string_view r) {
    Reponse rep;
    auto ligne = [&r]() {
        auto fin = r.find("\r\n");
        if (fin == std::string_view::npos) faute("réponse sans fin de ligne", r);
        std::string_view l = r.substr(0, fin);
        r.remove_prefix(fin + 2);
        return l;
    };
    std::string_view statut = ligne();
    if (statut.size() < 13 || !statut.starts_with("HTTP/1.1 ") || statut[12] != ' ') faute("ligne de statut", statut);
    for (char c : statut.substr(9, 3)) {
        if (c < '0' || c > '9') faute("statut", statut);
        rep.statut = rep.statut * 10 + static_cast<unsigned>(c - '0');
    }
    for (std::string_view l = ligne(); !l.empty(); l = ligne()) {
        auto deuxPoints = l.find(':');
        if (deuxPoints == 0 || deuxPoints == std::string_view::npos) faute("en-tête", l);
        for (char c : l.substr(0, deuxPoints)) {
            if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
                faute("nom d'en-tête", l);
        }
        std::string_view valeur = tabloire::plateforme::sansBlancs(l.substr(deuxPoints + 1));
        for (char c : valeur) {
            if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 127) faute("valeur d'en-tête", l);
        }
        rep.entetes.emplace_back(l.substr(0, deuxPoints), valeur);
    }
    std::string_view longueur = rep.entete("Content-Length");
    if (longueur.empty()) {
        // Without a length, the body ends with the connection.
        if (!r.empty() && !tabloire::plateforme::egauxSansCasse(rep.entete("Connection"), "close"))
            faute("corps sans longueur", r);
    } else if (std::to_string(r.size()) != longueur) {
        faute("corps d'une autre longueur", longueur);
    }
    rep.corps = r;
    return rep;
}

// Where a redirection may point: one of this server's paths, clean, encoded.
void verifierLocation(std::string_view l) {
    if (!l.starts_with('/') || l.starts_with("//")) faute("redirection hors du serveur", l);
    for (char c : l) {
        auto o = static_cast<unsigned char>(c);
        if (o <= ' ' || o >= 127 || c == '\\') faute("octet brut dans Location", l);
    }
    std::string_view chemin = l.substr(0, l.find('?'));
    if (tabloire::plateforme::cheminPropre(chemin) != chemin) faute("redirection vers un chemin sale", l);
}

void verifierRoute(const tabloire::plateforme::DemandeBrute& d) {
    const Route& route = routes[d.decision.route];
    std::string_view methode = route.motif.substr(0, route.motif.find(' '));
    if (d.methode != methode && !(methode == "GET" && d.methode == "HEAD"))
        faute("route d'une autre méthode", route.motif);
    const tabloire::plateforme::CorpsLu& c = d.corps;
    if (c.octets.size() > route.limite) faute("corps au-delà de sa limite", route.motif);
    if (c.depasse && c.octets.size() != route.limite) faute("corps coupé avant sa limite", route.motif);
    if (c.erreur && c.erreur->texte().empty()) faute("corps illisible sans raison");
    if (route.motif == "POST /etat") {
        tabloire::EtatPousse etat;
        auto e = tabloire::plateforme::decoderCorps(c, route.limite, etat);
        if (e && e->empty()) faute("état refusé sans raison");
        // A value that did not end within the limit is refused for the limit.
        if (e && c.depasse && !c.erreur) {
            tabloire::EtatPousse seul;
            auto brut = tabloire::plateforme::json::decoder(c.octets, seul);
            if (brut && brut->finPrematuree && *e != "corps de la requête de plus de 1048576 octets")
                faute("corps trop long refusé pour une autre raison", *e);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t n) {
    if (n < 5) return 0;
    std::string demande(reinterpret_cast<const char*>(octets) + 5, n - 5);
    if (octets[0] & 1) {
        std::size_t taille = 2 * (std::size_t{octets[1]} << 8 | octets[2]);
        auto fin = demande.find('\n');
        demande.insert(fin == std::string::npos ? demande.size() : fin + 1,
                       "X-Remplissage: " + std::string(taille, 'a') + "\r\n");
    }
    if (octets[0] & 2) demande.append(32 * (std::size_t{octets[3]} << 8 | octets[4]), 'x');

    const auto d = tabloire::plateforme::analyserDemande(demande, table(), [](std::size_t r) { return routes[r].limite; });
    using Issue = tabloire::plateforme::DemandeBrute::Issue;
    // Where the header ends, if it does within the bytes.
    // (Beast ends a header at an empty line after CRLF only: after bare LFs,
    // it waits for more, up to the limits.)
    const std::size_t finEntete = demande.find("\r\n\r\n");
    // The header so far: its size (its blank line included), and its lines
    // (the request line, then one a field, or more for a folded one).
    const bool entier = finEntete != std::string::npos;
    const std::size_t taille = entier ? finEntete + 4 : demande.size();
    const std::string_view lignesDeTete = std::string_view(demande).substr(0, entier ? finEntete + 2 : demande.size());
    const auto lignes = static_cast<std::size_t>(std::count(lignesDeTete.begin(), lignesDeTete.end(), '\n'));
    const bool tropGrand = lignes > limiteChamps + 1 || (entier ? taille > limiteEntetes : taille >= limiteEntetes);
    switch (d.issue) {
        case Issue::incomplete:
            if (!d.reponse.empty()) faute("réponse à une demande incomplète", d.reponse);
            if (entier) faute("en-tête entier laissé en attente");
            if (tropGrand) faute("en-tête trop long laissé en attente");
            break;
        case Issue::refusee: {
            Reponse r = lireReponse(d.reponse);
            if (r.statut == 431) {
                // Beast also refuses, as too large, a folded field (a line that
                // starts with a blank, obsolete) past 4 KiB.
                const std::string_view tete = std::string_view(demande).substr(0, finEntete);
                const bool plie = tete.find("\n ") != std::string_view::npos || tete.find("\n\t") != std::string_view::npos;
                if (!tropGrand && !plie) faute("en-tête court refusé pour sa longueur");
            } else if (r.statut != 400) {
                faute("refus d'un autre statut", d.reponse);
            }
            if (!tabloire::plateforme::egauxSansCasse(r.entete("Connection"), "close")) faute("refus sans fermeture", d.reponse);
            break;
        }
        case Issue::routee: {
            if (d.methode.empty()) faute("demande sans méthode");
            if (tropGrand) faute("en-tête trop long accepté");
            using Genre = tabloire::plateforme::Decision::Genre;
            if (d.decision.genre == Genre::trouvee) {
                if (!d.reponse.empty()) faute("route servie par le serveur", d.reponse);
                verifierRoute(d);
                break;
            }
            Reponse r = lireReponse(d.reponse);
            switch (d.decision.genre) {
                case Genre::introuvable:
                    if (r.statut != 404) faute("introuvable sans 404", d.reponse);
                    break;
                case Genre::methodeNonPermise:
                    if (r.statut != 405 || r.entete("Allow").empty()) faute("405 sans Allow", d.reponse);
                    break;
                case Genre::redirection:
                    if (r.statut != 301) faute("redirection sans 301", d.reponse);
                    verifierLocation(r.entete("Location"));
                    break;
                case Genre::trouvee: break;
            }
            break;
        }
    }
    return 0;
}
