// The French presentation of a weather code: its label, the sky of the card
// and the animated layers drawn over it.

#include "meteo/meteo.hpp"

#include <fmt/format.h>

namespace tabloire {

namespace {

// Turns a weather code into what the card shows. The label and the sky each switch on Code
// directly, while the layers go through groupeDe, which folds the code into one of these groups.
// Jour chooses between day and night variants of the sky and between sun and moon. Nothing is
// stored, so the calls need no order, and each of the switches has a fallback for unlisted codes.
enum class Groupe { clair, peuNuageux, couvert, brouillard, humide, neige, orage, autre };

// Drizzle, rain, freezing rain and showers share one group because they draw the same layers.
// Moving a code here changes its layers but not its label or sky, which have their own switches.
Groupe groupeDe(std::int64_t code) {
    switch (code) {
        case 0: return Groupe::clair;
        case 1: case 2: return Groupe::peuNuageux;
        case 3: return Groupe::couvert;
        case 45: case 48: return Groupe::brouillard;
        case 51: case 53: case 55: case 56: case 57: case 61: case 63: case 65: case 66: case 67: case 80: case 81:
        case 82:
            return Groupe::humide;
        case 71: case 73: case 75: case 77: case 85: case 86: return Groupe::neige;
        case 95: case 96: case 99: return Groupe::orage;
        default: return Groupe::autre;
    }
}

}  // namespace

std::string Meteo::Libelle() const {
    switch (Code) {
        case 0: return "ciel dégagé";
        case 1: return "peu nuageux";
        case 2: return "partiellement nuageux";
        case 3: return "couvert";
        case 45: case 48: return "brouillard";
        case 51: case 53: case 55: return "bruine";
        case 56: case 57: return "bruine verglaçante";
        case 61: case 63: case 65: return "pluie";
        case 66: case 67: return "pluie verglaçante";
        case 71: case 73: case 75: case 77: return "neige";
        case 80: case 81: case 82: return "averses";
        case 85: case 86: return "averses de neige";
        case 95: return "orage";
        case 96: case 99: return "orage et grêle";
        default: return fmt::format("code {}", Code);
    }
}

// Divides the codes differently from groupeDe: by day, code 1 gives "ciel-clair" here, yet Couches
// draws two clouds beside the sun.
std::string Meteo::Ciel() const {
    switch (Code) {
        case 0: case 1: return Jour ? "ciel-clair" : "ciel-nuit";
        case 2: case 3: return Jour ? "ciel-nuageux" : "ciel-nuit-nuageux";
        case 45: case 48: return "ciel-brume";
        case 71: case 73: case 75: case 77: case 85: case 86: return "ciel-neige";
        case 95: case 96: case 99: return "ciel-orage";
        default: return "ciel-pluie";
    }
}

std::vector<std::string> Meteo::Couches() const {
    std::string astre = Jour ? "astre-soleil" : "astre-lune";
    switch (groupeDe(Code)) {
        case Groupe::clair: return {astre};
        case Groupe::peuNuageux: return {astre, "nuage-a", "nuage-b"};
        case Groupe::couvert:
        case Groupe::brouillard: return {"nuage-a", "nuage-b", "nuage-c"};
        case Groupe::humide: return {"nuage-a", "nuage-b", "nuage-c", "pluie"};
        case Groupe::neige: return {"nuage-a", "nuage-b", "nuage-c", "neige"};
        case Groupe::orage: return {"nuage-a", "nuage-b", "nuage-c", "pluie", "eclair"};
        case Groupe::autre: break;
    }
    // Reached for codes outside the groups: code 4 gives two clouds, without sun or moon.
    return {"nuage-a", "nuage-b"};
}

}  // namespace tabloire
