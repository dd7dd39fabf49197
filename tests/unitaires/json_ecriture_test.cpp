/*
 * Checks the JSON writer, from single strings and numbers up to whole records. versJSON writes the
 * members of a record in a fixed order, so the expected texts are compared byte for byte. Members
 * differ in what they do when empty: some are left out, others are written as null, zero or an
 * empty string. One test also goes through the decoder, to show that reading and writing agree.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ecran/vue.hpp"
#include "etat/etat.hpp"
#include "plateforme/json/ecriture.hpp"
#include "plateforme/json/lecture.hpp"

namespace {

using tabloire::plateforme::json::texteJSON;
using tabloire::plateforme::json::versJSON;

TEST(EncodeurJSON, EscapesForHtmlAndSeparators) {
    EXPECT_EQ(texteJSON("<b>&</b>"), R"("\u003cb\u003e\u0026\u003c/b\u003e")");
    EXPECT_EQ(texteJSON("a\u2028b\u2029c"), R"("a\u2028b\u2029c")");
    EXPECT_EQ(texteJSON("\"\\\n\r\t\b\f\x01\x1f"), R"("\"\\\n\r\t\b\f\u0001\u001f")");
    EXPECT_EQ(texteJSON("été 🎵"), "\"été 🎵\"");
    EXPECT_EQ(texteJSON("a\xff" "b\xc3"), R"("a\ufffdb\ufffd")");
}

TEST(EncodeurJSON, NumbersInTheirShortestForm) {
    struct Cas {
        double x;
        const char* texte;
    };
    // Plain notation holds from 0.000001 up to below 1e21, and an exponent is used outside that
    // range. Negative zero loses its sign. The last row is a subnormal number, which still gets
    // its short form.
    for (Cas c : {Cas{-1, "-1"}, Cas{0, "0"}, Cas{12.5, "12.5"}, Cas{0.1, "0.1"}, Cas{1234567.0, "1234567"},
                  Cas{1e20, "100000000000000000000"}, Cas{1e21, "1e+21"}, Cas{1e-7, "1e-7"},
                  Cas{0.000001, "0.000001"}, Cas{125000000.0, "125000000"}, Cas{-0.0, "0"}, Cas{-1e-320, "-1e-320"}}) {
        EXPECT_EQ(versJSON(c.x), c.texte) << c.x;
    }
    EXPECT_EQ(versJSON(std::numeric_limits<double>::quiet_NaN()), "null");
    // The minimum is written as a subtraction because 9223372036854775808 alone does not fit a
    // signed 64-bit literal.
    EXPECT_EQ(versJSON(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
    EXPECT_EQ(versJSON(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    // An int8_t is usually a character type, so it must be steered to the number path or it would
    // print as a character.
    EXPECT_EQ(versJSON(std::int8_t{-128}), "-128");
    EXPECT_EQ(versJSON(std::uint16_t{65535}), "65535");
    EXPECT_EQ(versJSON(std::chrono::nanoseconds(-1)), "-1");
}

TEST(EncodeurJSON, MembersInOrderAndEmptyOnesLeftOut) {
    tabloire::Fenetre f;
    f.Projet = "p";
    EXPECT_EQ(versJSON(f),
              R"({"projet":"p","teinte":"","devant":false,"onglets":null,"contexte":0,"cinq_heures":0,"sept_jours":0,"cout":0})");
    // The optional now holds an empty list, which is written as [] where the absent one gave null.
    f.Onglets.emplace();
    f.TestsRouges = false;  // present, so written even though false
    f.Branche = "main";
    f.Cout = 1.25;
    EXPECT_EQ(versJSON(f),
              R"({"projet":"p","teinte":"","branche":"main","devant":false,"onglets":[],"contexte":0,"cinq_heures":0,"sept_jours":0,"cout":1.25,"tests_rouges":false})");
}

TEST(EncodeurJSON, APushReadsBackTheSame) {
    // The input is compact and already in the writer's member order; with a blank or a swapped
    // member, the final comparison would fail although the data agreed.
    const char* entree =
        R"({"machine":"mac","fenetres":[{"projet":"tabloire","teinte":"#5ac8fa","chemin":"/src","branche":"main","devant":true,"onglets":[{"role":"agent","occupe":true,"depuis":"3 min","commande":"make"}],"contexte":42,"cinq_heures":-1,"sept_jours":7,"cout":3.5,"duree":"1 h","modele":"m","effort":"haut","session_vue":"2 min","tests_rouges":true,"tests_quand":"hier"}],"messagerie":{"app":"Messages","non_lus":3,"ouverte":true}})";
    tabloire::EtatPousse e;
    ASSERT_FALSE(tabloire::plateforme::json::decoder(entree, e));
    EXPECT_EQ(versJSON(e), entree);
}

TEST(EncodeurJSON, TheViewKeepsThePageOnlyFieldsOut) {
    tabloire::Vue v;
    // These three get values other than their defaults, so that none could be missing from the
    // output merely because it was empty.
    v.Phase = 12;
    v.Decalage = -120;
    v.Local = true;
    std::string json = versJSON(v);
    EXPECT_EQ(json,
              R"({"etat":{"machine":"","fenetres":null},"age_etat":"","etat_frais":false,"systeme":{"cpu":-1,"ram":-1,"recu":-1,"emis":-1,"lien":0},"heure":"","date":"","version":""})");
}

}  // namespace
