#include <gtest/gtest.h>

#include "meteo/meteo.hpp"
#include "meteo/om.hpp"
#include "plateforme/json/lecture.hpp"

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

// What the service writes for a value its model lacks is null: such a reading
// is no reading, rather than "ciel dégagé, 0 °C".
TEST(MeteoDe, ANullFigureOfTheCardIsAFailedReading) {
    const std::string complet =
        R"({"current":{"temperature_2m":8,"apparent_temperature":6,"wind_speed_10m":12.5,"weather_code":3,"is_day":1},)"
        R"("daily":{"temperature_2m_max":[12],"temperature_2m_min":[5]}})";
    struct Cas {
        std::string remplace, par;  // in `complet`
        std::string erreur;  // empty: read
    };
    for (const Cas& c : {
             Cas{"", "", ""},
             Cas{"\"temperature_2m\":8", "\"temperature_2m\":null", "open-meteo : relevé incomplet, sans temperature_2m"},
             Cas{"\"apparent_temperature\":6", "\"apparent_temperature\":null",
                 "open-meteo : relevé incomplet, sans apparent_temperature"},
             Cas{"\"weather_code\":3", "\"weather_code\":null", "open-meteo : relevé incomplet, sans weather_code"},
             Cas{"\"weather_code\":3,", "", "open-meteo : relevé incomplet, sans weather_code"},
             Cas{"[12]", "[null]", "open-meteo : relevé incomplet, sans temperature_2m_max"},
             Cas{"[5]", "[null,4]", "open-meteo : relevé incomplet, sans temperature_2m_min"},
             // The wind and the day flag are not on the card's line of figures: 0 and night.
             Cas{"\"wind_speed_10m\":12.5", "\"wind_speed_10m\":null", ""},
             Cas{"[12]", "[]", ""},
         }) {
        std::string corps = complet;
        if (!c.remplace.empty()) corps.replace(corps.find(c.remplace), c.remplace.size(), c.par);
        tabloire::previsionOM p;
        ASSERT_FALSE(tabloire::plateforme::json::decoder(corps, p)) << corps;
        auto m = tabloire::meteoDe(p, "Bruxelles");
        if (c.erreur.empty()) {
            ASSERT_TRUE(m.ok()) << corps << " " << m.erreur().texte();
            EXPECT_EQ(m->Temperature, 8);
        } else {
            ASSERT_FALSE(m.ok()) << corps;
            EXPECT_EQ(m.erreur().texte(), c.erreur);
        }
    }
}

// When the weather is fetched, and what each view gets, step by step.
TEST(Releves, FreshStaleBackOffAndOneFetchInFlight) {
    using namespace std::chrono;
    using namespace std::chrono_literals;
    using tabloire::Releves;
    const system_clock::time_point t0{1'800'000'000s};
    tabloire::Meteo lue;
    lue.Temperature = 8;
    const tabloire::plateforme::Erreur refus("refusé (400) : Latitude must be in range");
    Releves r;
    struct PasReleve {
        minutes quand;
        enum { vue, succes, echec } quoi;
        bool lance = false;  // a view: it starts a fetch
        int age = -1;  // a view: the reading's age in minutes, -1 none
        bool nouveau = false;  // an outcome: the pages are woken
        bool ligne = false;  // an outcome: a journal line
    };
    const std::vector<PasReleve> table{
        {0min, PasReleve::vue, true, -1},  // nothing yet: one fetch, no weather meanwhile
        {0min, PasReleve::vue, false, -1},  // in flight: not a second one
        {0min, PasReleve::succes, false, -1, true, false},
        {0min, PasReleve::vue, false, 0},
        {14min, PasReleve::vue, false, 14},  // fresh
        {15min, PasReleve::vue, true, 15},  // stale: one fetch, the old reading meanwhile
        {15min, PasReleve::echec, false, -1, false, true},
        {15min, PasReleve::vue, false, 15},  // kept while the service fails
        {16min, PasReleve::vue, true, 16},  // tried again a minute later
        {16min, PasReleve::echec},  // the same cause is not written again
        {17min, PasReleve::vue, false, 17},  // then two minutes
        {18min, PasReleve::vue, true, 18},
        {18min, PasReleve::echec},
        {21min, PasReleve::vue, false, 21},
        {22min, PasReleve::vue, true, 22},  // four
        {22min, PasReleve::echec},
        {30min, PasReleve::vue, true, 30},  // eight
        {30min, PasReleve::echec},
        {45min, PasReleve::vue, true, 45},  // fifteen, the ceiling
        {45min, PasReleve::echec},
        {59min, PasReleve::vue, false, 59},
        {60min, PasReleve::vue, true, 60},
        {60min, PasReleve::echec},
        {75min, PasReleve::vue, true, 75},
        {75min, PasReleve::echec, false, -1, false, true},  // an hour on: a reminder
        {180min, PasReleve::vue, true, 180},  // three hours: still served
        {180min, PasReleve::echec, false, -1, false, true},
        {181min, PasReleve::vue, false, -1},  // then not any more
        {195min, PasReleve::vue, true, -1},
        {195min, PasReleve::succes, false, -1, true, true},  // back: one line says so
        {195min, PasReleve::vue, false, 0},
    };
    int n = 0;
    for (const PasReleve& p : table) {
        ++n;
        const auto t = t0 + p.quand;
        if (p.quoi == PasReleve::vue) {
            const bool lance = r.demander(t);
            EXPECT_EQ(lance, p.lance) << "pas " << n;
            auto m = r.servir(t);
            if (p.age < 0) {
                EXPECT_FALSE(m.ok()) << "pas " << n;
            } else {
                ASSERT_TRUE(m.ok()) << "pas " << n << " " << m.erreur().texte();
                EXPECT_EQ(m->Age, minutes(p.age)) << "pas " << n;
            }
            continue;
        }
        ASSERT_TRUE(r.enCours()) << "pas " << n;
        auto issue = p.quoi == PasReleve::succes ? r.recu(lue, t, t) : r.recu(refus, t, t);
        EXPECT_FALSE(r.enCours());
        EXPECT_EQ(issue.nouveau, p.nouveau) << "pas " << n;
        EXPECT_EQ(issue.ligne.has_value(), p.ligne) << "pas " << n;
    }
    // A reading from the future, the clock having been set back, is refreshed.
    EXPECT_TRUE(r.demander(t0 + 100min));
    EXPECT_TRUE(r.servir(t0 + 100min).ok()) << "and served meanwhile";
}

}  // namespace
