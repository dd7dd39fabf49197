/*
 * Checks how settings become a configuration and how machine names and tokens are parsed. A fake
 * environment built from a map replaces the real one, and a capturing journal records what
 * lireConfiguration complains about. An unreadable setting falls back to a default and logs one
 * line, whereas LireJetons and VerifierNom return an error to their caller.
 */
#include <gtest/gtest.h>

#include <map>

#include "application/reglages.hpp"
#include "machines/machines.hpp"
#include "machines/protocole/protocole.hpp"

namespace {

// The map is captured by value because the returned function outlives the parameter. A missing
// name gives nullopt and a name set to "" gives an empty string, a difference the machine address
// relies on.
tabloire::Environnement env(std::map<std::string, std::string> valeurs) {
    return [valeurs](std::string_view nom) -> std::optional<std::string> {
        auto it = valeurs.find(std::string(nom));
        if (it == valeurs.end()) return std::nullopt;
        return it->second;
    };
}

// The journal's callback holds this, so a Capture must stay where it was built. Each line is
// copied because the callback receives just a view.
struct Capture {
    std::vector<std::string> lignes;
    tabloire::plateforme::Journal journal{[this](std::string_view l) { lignes.emplace_back(l); }};
};

TEST(Reglage, EmptyCountsAsUnset) {
    EXPECT_EQ(tabloire::reglage(env({}), "ADRESSE", ":8099"), ":8099");
    EXPECT_EQ(tabloire::reglage(env({{"ADRESSE", ""}}), "ADRESSE", ":8099"), ":8099");
    EXPECT_EQ(tabloire::reglage(env({{"ADRESSE", "127.0.0.1:1"}}), "ADRESSE", ":8099"), "127.0.0.1:1");
}

// The whole text must be a decimal number: a sign and leading zeros are accepted, but spaces, a 0x
// prefix and separators are not. The bounds are those of int64, so one above the maximum is
// refused rather than wrapped.
TEST(EntierDecimal, Table) {
    struct Cas {
        const char* texte;
        std::optional<std::int64_t> valeur;
    };
    for (Cas c : {Cas{"0", 0}, Cas{"-120", -120}, Cas{"+5", 5}, Cas{"007", 7},
                  Cas{"9223372036854775807", INT64_MAX}, Cas{"-9223372036854775808", INT64_MIN},
                  Cas{"9223372036854775808", std::nullopt}, Cas{"12.5", std::nullopt}, Cas{"abc", std::nullopt},
                  Cas{"", std::nullopt}, Cas{"-", std::nullopt}, Cas{" 5", std::nullopt}, Cas{"5 ", std::nullopt},
                  Cas{"0x10", std::nullopt}, Cas{"1_000", std::nullopt}}) {
        auto r = tabloire::entierDecimal(c.texte);
        EXPECT_EQ(r.ok(), c.valeur.has_value()) << c.texte;
        // The check above is not fatal, so both sides are tested again before being dereferenced.
        if (r && c.valeur) {
            EXPECT_EQ(*r, *c.valeur) << c.texte;
        }
    }
}

TEST(Configuration, DefaultsAndTheMachineAddressThatTellsEmptyFromUnset) {
    Capture cap;
    auto c = tabloire::lireConfiguration(env({}), cap.journal);
    EXPECT_EQ(c.adresse, ":8099");
    EXPECT_EQ(c.decalage, 0);
    EXPECT_EQ(c.musicAssistant, "http://127.0.0.1:8095");
    EXPECT_EQ(c.musicJeton, "");
    EXPECT_EQ(c.meteo, "50.85,4.35");
    EXPECT_EQ(c.meteoPrevisions, "https://api.open-meteo.com");
    EXPECT_EQ(c.meteoGeocodage, "https://geocoding-api.open-meteo.com");
    EXPECT_EQ(c.adresseMachines, ":8098");
    EXPECT_TRUE(cap.lignes.empty());

    // An empty ADRESSE or METEO counts as unset and takes its default, but an empty
    // ADRESSE_MACHINES is kept as it is.
    auto vide = tabloire::lireConfiguration(env({{"ADRESSE_MACHINES", ""}, {"ADRESSE", ""}, {"METEO", ""}}), cap.journal);
    EXPECT_EQ(vide.adresseMachines, "");
    EXPECT_EQ(vide.adresse, ":8099");
    EXPECT_EQ(vide.meteo, "50.85,4.35");
}

TEST(Configuration, AnUnreadableOffsetIsLoggedAndTakenAsZero) {
    Capture cap;
    auto c = tabloire::lireConfiguration(env({{"VISUALISEUR_DECALAGE_MS", "-120"}}), cap.journal);
    EXPECT_EQ(c.decalage, -120);
    EXPECT_TRUE(cap.lignes.empty());
    for (const char* faux : {"12.5", "abc", "99999999999999999999"}) {
        // A new journal for each value keeps the count of exactly one line from including earlier
        // rounds.
        Capture cap2;
        auto d = tabloire::lireConfiguration(env({{"VISUALISEUR_DECALAGE_MS", faux}}), cap2.journal);
        EXPECT_EQ(d.decalage, 0);
        ASSERT_EQ(cap2.lignes.size(), 1u);
        const std::string& l = cap2.lignes[0];
        EXPECT_NE(l.find(" VISUALISEUR_DECALAGE_MS illisible ("), std::string::npos) << l;
        EXPECT_NE(l.find(faux), std::string::npos) << l;
        EXPECT_TRUE(l.ends_with(") : 0 retenu\n")) << l;
    }
}

TEST(Configuration, TlsOfTheMachinesPortAndPeersInClear) {
    Capture cap;
    auto sans = tabloire::lireConfiguration(env({}), cap.journal);
    EXPECT_EQ(sans.certificatMachines, "");
    EXPECT_EQ(sans.cleMachines, "");
    EXPECT_FALSE(sans.machinesEnClair);
    auto avec = tabloire::lireConfiguration(
        env({{"CERTIFICAT_MACHINES", "/etc/tabloire/ecran.pem"}, {"CLE_MACHINES", "/etc/tabloire/ecran.cle.pem"},
             {"MACHINES_EN_CLAIR", "oui"}}),
        cap.journal);
    EXPECT_EQ(avec.certificatMachines, "/etc/tabloire/ecran.pem");
    EXPECT_EQ(avec.cleMachines, "/etc/tabloire/ecran.cle.pem");
    EXPECT_TRUE(avec.machinesEnClair);
    EXPECT_FALSE(tabloire::lireConfiguration(env({{"MACHINES_EN_CLAIR", "non"}}), cap.journal).machinesEnClair);
    EXPECT_TRUE(cap.lignes.empty());
    // Only the exact word "oui" turns clear text on. Other case, surrounding spaces or English
    // spellings are logged and treated as "non", so a typing mistake keeps the stricter setting.
    for (const char* faux : {"1", "true", "Oui", " oui"}) {
        Capture cap2;
        EXPECT_FALSE(tabloire::lireConfiguration(env({{"MACHINES_EN_CLAIR", faux}}), cap2.journal).machinesEnClair) << faux;
        ASSERT_EQ(cap2.lignes.size(), 1u) << faux;
        EXPECT_NE(cap2.lignes[0].find("MACHINES_EN_CLAIR illisible"), std::string::npos) << cap2.lignes[0];
        EXPECT_NE(cap2.lignes[0].find(": « non » retenu"), std::string::npos) << cap2.lignes[0];
    }
}

TEST(LireJetons, Table) {
    struct Cas {
        const char* valeur;
        std::map<std::string, std::string> jetons;
        const char* erreur;
    };
    // Entries are separated by ";" and trimmed, and blank ones are skipped yet still counted: in
    // ";x" the faulty entry is number 2. The first "=" ends the name, so "a=x=y" gives the token
    // "x=y", and a repeated name keeps its last token. One bad entry refuses the whole setting,
    // even after a valid "a=1".
    for (const Cas& c :
         {Cas{"", {}, nullptr}, Cas{"  ; ;  ", {}, nullptr}, Cas{";; atelier = abc ;", {{"atelier", "abc"}}, nullptr},
          Cas{"a=1;b=2;a=3", {{"a", "3"}, {"b", "2"}}, nullptr}, Cas{"a=x=y", {{"a", "x=y"}}, nullptr},
          Cas{"Poste Principal=t", {{"Poste Principal", "t"}}, nullptr},
          Cas{"atelier", {}, "JETONS_MACHINES : entrée 1 sans « = »"},
          Cas{";x", {}, "JETONS_MACHINES : entrée 2 sans « = »"},
          Cas{"atelier=", {}, "JETONS_MACHINES : « atelier » sans jeton"},
          Cas{" =abc", {}, "JETONS_MACHINES : nom de machine vide"},
          Cas{"a=1;b;c", {}, "JETONS_MACHINES : entrée 2 sans « = »"},
          Cas{"0123456789012345678901234567890123456789x=t", {},
              "JETONS_MACHINES : nom de machine de plus de 40 caractères"}}) {
        auto r = tabloire::machines::LireJetons(c.valeur);
        if (c.erreur) {
            ASSERT_FALSE(r.ok()) << c.valeur;
            EXPECT_EQ(r.erreur().texte(), c.erreur) << c.valeur;
        } else {
            ASSERT_TRUE(r.ok()) << c.valeur << " : " << r.erreur().texte();
            EXPECT_EQ(*r, c.jetons) << c.valeur;
        }
    }
}

// Names follow the same 40-character limit as in LireJetons, counted in code points: forty "é"
// pass although they take 80 bytes. "=" and ";" are refused because they are the separators of
// JETONS_MACHINES, where such a name could not be written. Inner spaces are fine, but a name of
// spaces alone counts as empty.
TEST(VerifierNom, Table) {
    struct Cas {
        std::string nom;
        const char* erreur;
    };
    std::string quarante;
    for (int i = 0; i < 40; ++i) quarante += "é";
    for (const Cas& c : {Cas{"atelier", nullptr}, Cas{"Poste 2", nullptr}, Cas{quarante, nullptr},
                         Cas{quarante + "e", "nom de machine de plus de 40 caractères"},
                         Cas{"   ", "nom de machine vide"}, Cas{"", "nom de machine vide"},
                         Cas{"a=b", "nom de machine \"a=b\" : ni « = » ni « ; »"},
                         Cas{"a;b", "nom de machine \"a;b\" : ni « = » ni « ; »"}}) {
        auto e = tabloire::protocole::VerifierNom(c.nom);
        if (c.erreur) {
            ASSERT_TRUE(e) << c.nom;
            EXPECT_EQ(e->texte(), c.erreur);
        } else {
            EXPECT_FALSE(e) << c.nom << " : " << e->texte();
        }
    }
}

}  // namespace
