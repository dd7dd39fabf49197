// The weather decoders, fed what a forecast or geocoding service could write,
// and the place as METEO gives it. The first byte chooses the input (a
// forecast, a search answer, a METEO text); the rest is its text. What must
// hold: a decoder gives a value or an error that says why; the weather shown
// has a label, a sky and layers from the page's fixed sets, valid UTF-8 texts,
// and JSON that reads back the same; a place name goes to the query with
// nothing that could end or change it, and decodes back to itself.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "commun.hpp"
#include "plateforme/json/ecriture.hpp"
#include "plateforme/json/lecture.hpp"
#include "meteo/om.hpp"

namespace {

using fuzz::faute;
using fuzz::relire;
using fuzz::texte;

bool parmi(std::string_view x, std::initializer_list<std::string_view> ensemble) {
    for (auto e : ensemble) {
        if (x == e) return true;
    }
    return false;
}

void montrer(const tabloire::Meteo& m) {
    texte(m.Lieu);
    const std::string libelle = m.Libelle();
    if (libelle.empty()) faute("météo sans libellé");
    texte(libelle);
    if (!parmi(m.Ciel(), {"ciel-clair", "ciel-nuit", "ciel-nuageux", "ciel-nuit-nuageux", "ciel-brume", "ciel-neige",
                          "ciel-orage", "ciel-pluie"}))
        faute("ciel", m.Ciel());
    const auto couches = m.Couches();
    if (couches.empty()) faute("aucune couche");
    for (const auto& c : couches) {
        if (!parmi(c, {"astre-soleil", "astre-lune", "nuage-a", "nuage-b", "nuage-c", "pluie", "neige", "eclair"}))
            faute("couche", c);
    }
    for (double x : {m.Temperature, m.Ressenti, m.Vent, m.Min, m.Max}) {
        if (!std::isfinite(x)) faute("nombre infini", tabloire::plateforme::json::versJSON(m));
    }
    relire(m);
}

void prevision(std::string_view corps) {
    tabloire::previsionOM p;
    if (auto e = tabloire::plateforme::json::decoder(corps, p)) {
        if (e->message.empty()) faute("refus sans raison");
        return;
    }
    auto m = tabloire::meteoDe(p, "Bruxelles");
    if (!m) {
        const std::string& t = m.erreur().texte();
        // The service's own refusal, or a reading without a figure the card shows.
        if (!t.starts_with("open-meteo : ") || (!p.Error && !t.starts_with("open-meteo : relevé incomplet, sans ")))
            faute("refus", t);
        texte(m.erreur().texte());
        return;
    }
    if (p.Error) faute("erreur du service ignorée");
    montrer(*m);
}

void recherche(std::string_view corps) {
    tabloire::rechercheOM r;
    if (auto e = tabloire::plateforme::json::decoder(corps, r)) {
        if (e->message.empty()) faute("refus sans raison");
        return;
    }
    auto c = tabloire::lieuDe(r, "Le Havre");
    if (!c) {
        if (!r.Results.empty() || c.erreur().texte().empty()) faute("refus", c.erreur().texte());
        return;
    }
    if (!std::isfinite(c->lat) || !std::isfinite(c->lon)) faute("lieu hors de la Terre");
    texte(c->nom);
}

// The query value decoded as a server reads it: '+' a space, %XX a byte.
std::string depuisRequete(std::string_view q) {
    auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };  // upper case, as written
    std::string s;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '+') {
            s += ' ';
        } else if (q[i] == '%' && i + 2 < q.size()) {
            s += static_cast<char>(hex(q[i + 1]) * 16 + hex(q[i + 2]));
            i += 2;
        } else {
            s += q[i];
        }
    }
    return s;
}

void lieu(std::string_view texte) {
    if (auto c = tabloire::couple(texte)) {
        if (!std::isfinite(c->lat) || !std::isfinite(c->lon)) faute("coordonnées infinies", texte);
        if (c->nom.empty()) faute("lieu sans nom", texte);
    }
    const std::string q = tabloire::nomDansRequete(texte);
    for (std::size_t i = 0; i < q.size(); ++i) {
        const char c = q[i];
        const bool sur = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         parmi(std::string_view(&c, 1), {"+", "-", ".", "_", "~", ",", "'"});
        if (sur) continue;
        const auto hexMaj = [](char h) { return (h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'); };
        if (c != '%' || i + 2 >= q.size() || !hexMaj(q[i + 1]) || !hexMaj(q[i + 2])) faute("requête", q);
        i += 2;
    }
    if (depuisRequete(q) != texte) faute("nom qui ne se relit pas", q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t n) {
    if (n == 0) return 0;
    const std::string_view corps(reinterpret_cast<const char*>(octets) + 1, n - 1);
    switch (octets[0] % 3) {
        case 0: prevision(corps); break;
        case 1: recherche(corps); break;
        default: lieu(corps);
    }
    return 0;
}
