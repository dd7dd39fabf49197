/*
 * Pins the weather code with two tables. The first hands coordinate texts to couple, which yields
 * a latitude, a longitude and a name, or nothing at all. The second sets only the weather code and
 * the day flag on a Meteo and compares the label, the sky class and the picture layers it derives
 * from them. Rows share no state, so one may be added anywhere.
 */
#include <gtest/gtest.h>

#include "meteo/meteo.hpp"

namespace {

TEST(Couple, Table) {
    struct Cas {
        const char* texte;
        bool accepte;
        double lat, lon;
        const char* nom;
    };
    // Blanks around a part are dropped. A missing or blank name is built from the two number texts
    // as written, not from the parsed values: "1e2,3" gives latitude 100 but the name "1e2, 3".
    for (Cas c : {Cas{"50.85,4.35", true, 50.85, 4.35, "50.85, 4.35"},
                  Cas{" 50.85 , 4.35 , Bruxelles ", true, 50.85, 4.35, "Bruxelles"},
                  Cas{"50.85,4.35,  ", true, 50.85, 4.35, "50.85, 4.35"},
                  Cas{"-33.9,151.2", true, -33.9, 151.2, "-33.9, 151.2"},
                  Cas{"200,400", true, 200, 400, "200, 400"},  // no range is tested
                  Cas{"1,2,3,4", false, 0, 0, ""}, Cas{"Paris,2", false, 0, 0, ""}, Cas{"Le Havre", false, 0, 0, ""},
                  Cas{"50.85", false, 0, 0, ""}, Cas{"50.85,", false, 0, 0, ""}, Cas{"1e2,3", true, 100, 3, "1e2, 3"},
                  // Not numbers of a place, though from_chars reads them.
                  Cas{"inf,nan", false, 0, 0, ""}, Cas{"50.85,-inf", false, 0, 0, ""},
                  Cas{"NaN,4.35,Nulle part", false, 0, 0, ""}, Cas{"infinity,1", false, 0, 0, ""}, Cas{"1e400,1", false, 0, 0, ""}}) {
        auto r = tabloire::couple(c.texte);
        ASSERT_EQ(r.has_value(), c.accepte) << c.texte;
        // A refused row has no value to read, so its zeros and empty name serve as fillers and are
        // not compared.
        if (r) {
            EXPECT_DOUBLE_EQ(r->lat, c.lat) << c.texte;
            EXPECT_DOUBLE_EQ(r->lon, c.lon) << c.texte;
            EXPECT_EQ(r->nom, c.nom) << c.texte;
        }
    }
}

using Couches = std::vector<std::string>;

TEST(PresentationMeteo, EveryGroupDayAndNight) {
    const Couches trois{"nuage-a", "nuage-b", "nuage-c"};
    struct Cas {
        int code;
        bool jour;
        const char* libelle;
        const char* ciel;
        Couches couches;
    };
    // Layers are compared in order. Code 3 has the three clouds and no sun, whereas code 2 keeps
    // the sun or moon with two clouds. Codes 4 and -7 belong to no group: the label spells out the
    // number, the sky is the rainy one and two clouds stand alone, by day as by night.
    std::vector<Cas> table{
        {0, true, "ciel dégagé", "ciel-clair", {"astre-soleil"}},
        {0, false, "ciel dégagé", "ciel-nuit", {"astre-lune"}},
        {1, false, "peu nuageux", "ciel-nuit", {"astre-lune", "nuage-a", "nuage-b"}},
        {1, true, "peu nuageux", "ciel-clair", {"astre-soleil", "nuage-a", "nuage-b"}},
        {2, true, "partiellement nuageux", "ciel-nuageux", {"astre-soleil", "nuage-a", "nuage-b"}},
        {2, false, "partiellement nuageux", "ciel-nuit-nuageux", {"astre-lune", "nuage-a", "nuage-b"}},
        {3, true, "couvert", "ciel-nuageux", trois},
        {45, false, "brouillard", "ciel-brume", trois},
        {48, true, "brouillard", "ciel-brume", trois},
        {51, true, "bruine", "ciel-pluie", {"nuage-a", "nuage-b", "nuage-c", "pluie"}},
        {57, true, "bruine verglaçante", "ciel-pluie", {"nuage-a", "nuage-b", "nuage-c", "pluie"}},
        {63, false, "pluie", "ciel-pluie", {"nuage-a", "nuage-b", "nuage-c", "pluie"}},
        {66, true, "pluie verglaçante", "ciel-pluie", {"nuage-a", "nuage-b", "nuage-c", "pluie"}},
        {75, true, "neige", "ciel-neige", {"nuage-a", "nuage-b", "nuage-c", "neige"}},
        {81, true, "averses", "ciel-pluie", {"nuage-a", "nuage-b", "nuage-c", "pluie"}},
        {86, false, "averses de neige", "ciel-neige", {"nuage-a", "nuage-b", "nuage-c", "neige"}},
        {95, true, "orage", "ciel-orage", {"nuage-a", "nuage-b", "nuage-c", "pluie", "eclair"}},
        {96, false, "orage et grêle", "ciel-orage", {"nuage-a", "nuage-b", "nuage-c", "pluie", "eclair"}},
        {99, true, "orage et grêle", "ciel-orage", {"nuage-a", "nuage-b", "nuage-c", "pluie", "eclair"}},
        {4, true, "code 4", "ciel-pluie", {"nuage-a", "nuage-b"}},
        {-7, false, "code -7", "ciel-pluie", {"nuage-a", "nuage-b"}},
    };
    for (const auto& c : table) {
        tabloire::Meteo m;
        m.Code = c.code;
        m.Jour = c.jour;
        EXPECT_EQ(m.Libelle(), c.libelle) << c.code;
        EXPECT_EQ(m.Ciel(), c.ciel) << c.code << " " << c.jour;
        EXPECT_EQ(m.Couches(), c.couches) << c.code << " " << c.jour;
    }
}

}  // namespace
