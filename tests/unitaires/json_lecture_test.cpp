#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "etat/etat.hpp"
#include "plateforme/json/lecture.hpp"

namespace {

using plateforme::json::decoder;
using plateforme::json::Suite;
using tabloire::EtatPousse;
using tabloire::Fenetre;

struct Divers {
    std::int64_t grand = 0;
    std::uint64_t naturel = 0;
    int petit = 0;
    double reel = 0;
    plateforme::json::Octets octets;
    plateforme::json::Brut brut;
    std::optional<std::vector<std::int64_t>> liste;
    std::map<std::string, std::int64_t> table;
};

constexpr auto champsJSON(const Divers*) {
    using namespace plateforme::json;
    return std::tuple{champ("grand", &Divers::grand),   champ("naturel", &Divers::naturel),
                      champ("petit", &Divers::petit),   champ("reel", &Divers::reel),
                      champ("octets", &Divers::octets), champ("brut", &Divers::brut),
                      champ("liste", &Divers::liste),   champ("table", &Divers::table)};
}

TEST(DecodeurJSON, KeysAreMatchedWithoutRegardToCase) {
    Fenetre f;
    ASSERT_FALSE(decoder(R"({"Projet":"atelier","CINQ_HEURES":12,"Tests_Rouges":true})", f));
    EXPECT_EQ(f.Projet, "atelier");
    EXPECT_EQ(f.CinqHeures, 12);
    EXPECT_EQ(f.TestsRouges, std::optional<bool>(true));
}

TEST(DecodeurJSON, UnknownMembersAreSkippedWhateverTheyHold) {
    Fenetre f;
    ASSERT_FALSE(decoder(R"({"inconnu":{"a":[1,{"b":null}],"c":"d"},"projet":"x","autre":[[[]]]})", f));
    EXPECT_EQ(f.Projet, "x");
}

TEST(DecodeurJSON, TheLastDuplicateWinsAcrossLetterCase) {
    Fenetre f;
    ASSERT_FALSE(decoder(R"({"projet":"a","PROJET":"b","Projet":"c"})", f));
    EXPECT_EQ(f.Projet, "c");
    EtatPousse e;
    ASSERT_FALSE(decoder(R"({"messagerie":{"app":"x","non_lus":2},"messagerie":{"non_lus":3}})", e));
    ASSERT_TRUE(e.Messagerie);
    EXPECT_EQ(e.Messagerie->App, "");  // the later member replaces the earlier one whole
    EXPECT_EQ(e.Messagerie->NonLus, 3);
    ASSERT_FALSE(decoder(R"({"fenetres":[{"projet":"a"},{"projet":"b"}],"fenetres":[{"projet":"c"}]})", e));
    ASSERT_EQ(e.Fenetres->size(), 1u);
    EXPECT_EQ((*e.Fenetres)[0].Projet, "c");
}

TEST(DecodeurJSON, NullLeavesTheEmptyValue) {
    Fenetre f;
    ASSERT_FALSE(decoder(R"({"projet":null,"contexte":null,"onglets":null,"tests_rouges":null,"devant":null})", f));
    EXPECT_EQ(f.Projet, "");
    EXPECT_EQ(f.Contexte, 0);
    EXPECT_FALSE(f.Onglets);
    EXPECT_FALSE(f.TestsRouges);
    EXPECT_FALSE(f.Devant);
    // A null after a value of the same key empties it again.
    ASSERT_FALSE(decoder(R"({"projet":"a","projet":null,"tests_rouges":false,"tests_rouges":null})", f));
    EXPECT_EQ(f.Projet, "");
    EXPECT_FALSE(f.TestsRouges);
}

TEST(DecodeurJSON, ATopLevelNullGivesTheEmptyRecord) {
    EtatPousse e;
    ASSERT_FALSE(decoder("null", e));
    EXPECT_EQ(e.Machine, "");
    EXPECT_FALSE(e.Fenetres);
}

TEST(DecodeurJSON, AnEmptyListIsNotAnAbsentOne) {
    EtatPousse e;
    ASSERT_FALSE(decoder(R"({"fenetres":[]})", e));
    ASSERT_TRUE(e.Fenetres);
    EXPECT_TRUE(e.Fenetres->empty());
}

struct CasRefuse {
    const char* json;
    const char* message;
};

class DecodeurJSONRefus : public testing::TestWithParam<CasRefuse> {};

TEST_P(DecodeurJSONRefus, WrongTypesAreErrorsThatSayWhere) {
    EtatPousse e;
    auto erreur = decoder(GetParam().json, e);
    ASSERT_TRUE(erreur) << GetParam().json;
    EXPECT_EQ(erreur->message, GetParam().message);
    EXPECT_FALSE(erreur->finPrematuree);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeurJSONRefus,
    testing::Values(
        CasRefuse{R"({"fenetres":[{"contexte":42.5}]})", "fenetres[0].contexte : le nombre 42.5 n'est pas un entier"},
        CasRefuse{R"({"fenetres":[{"contexte":1e2}]})", "fenetres[0].contexte : le nombre 1e2 n'est pas un entier"},
        CasRefuse{R"({"fenetres":[{"contexte":"4"}]})", "fenetres[0].contexte : un entier attendu, pas un texte"},
        CasRefuse{R"({"fenetres":[{"contexte":9223372036854775808}]})",
                  "fenetres[0].contexte : le nombre 9223372036854775808 est hors des bornes permises"},
        CasRefuse{R"({"machine":5})", "machine : un texte attendu, pas le nombre 5"},
        CasRefuse{R"({"machine":{"a":1}})", "machine : un texte attendu, pas un objet"},
        CasRefuse{R"({"fenetres":{}})", "fenetres : un tableau attendu, pas un objet"},
        CasRefuse{R"({"fenetres":[{},{"onglets":[{"occupe":"oui"}]}]})",
                  "fenetres[1].onglets[0].occupe : un booléen attendu, pas un texte"},
        CasRefuse{R"({"messagerie":[]})", "messagerie : un objet attendu, pas un tableau"},
        CasRefuse{R"([1,2])", "un objet attendu, pas un tableau"},
        CasRefuse{R"("texte")", "un objet attendu, pas un texte"},
        CasRefuse{R"(true)", "un objet attendu, pas un booléen"}));

TEST(DecodeurJSON, SyntaxErrorsAndPrematureEnds) {
    EtatPousse e;
    struct Cas {
        const char* json;
        bool prematuree;
    };
    for (Cas c : {Cas{"", true}, Cas{"   ", true}, Cas{R"({"machine":"a")", true}, Cas{R"({"machine":"a)", true},
                  Cas{R"({"machine")", true}, Cas{"tru", true}, Cas{R"({machine:1})", false}, Cas{"{,}", false},
                  Cas{R"({"a":01})", false}}) {
        EtatPousse fraiche;
        auto erreur = decoder(c.json, fraiche);
        ASSERT_TRUE(erreur) << c.json;
        EXPECT_EQ(erreur->finPrematuree, c.prematuree) << c.json << " : " << erreur->message;
        if (c.prematuree) {
            EXPECT_EQ(erreur->message, "fin inattendue du JSON");
        }
    }
}

TEST(DecodeurJSON, WhatFollowsTheFirstValueIsIgnoredOrRefused) {
    EtatPousse e;
    ASSERT_FALSE(decoder(R"({"machine":"a"} suite {{{ quelconque)", e, Suite::ignoree));
    EXPECT_EQ(e.Machine, "a");
    EtatPousse f;
    EXPECT_TRUE(decoder(R"({"machine":"a"} x)", f, Suite::interdite));
    EtatPousse g;
    EXPECT_FALSE(decoder(R"({"machine":"a"}  )", g, Suite::interdite));
}

TEST(DecodeurJSON, IntegersKeepTheirFieldsRange) {
    struct Cas {
        const char* json;
        bool accepte;
    };
    for (Cas c : {Cas{R"({"grand":-9223372036854775808})", true}, Cas{R"({"grand":9223372036854775807})", true},
                  Cas{R"({"naturel":18446744073709551615})", true}, Cas{R"({"naturel":-1})", false},
                  Cas{R"({"petit":2147483647})", true}, Cas{R"({"petit":2147483648})", false},
                  Cas{R"({"petit":-2147483649})", false}, Cas{R"({"reel":3})", true}, Cas{R"({"reel":-0.25})", true},
                  Cas{R"({"reel":1e400})", false}}) {
        Divers d;
        EXPECT_EQ(!decoder(c.json, d), c.accepte) << c.json;
    }
    Divers d;
    ASSERT_FALSE(decoder(R"({"reel":3})", d));
    EXPECT_EQ(d.reel, 3.0);
}

TEST(DecodeurJSON, BytesAreStandardBase64) {
    Divers d;
    ASSERT_FALSE(decoder(R"({"octets":"iVBORw0KGgo="})", d));
    EXPECT_EQ(d.octets, (plateforme::json::Octets{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    Divers e;
    auto erreur = decoder(R"({"octets":"pas du base64!"})", e);
    ASSERT_TRUE(erreur);
    EXPECT_EQ(erreur->message, "octets : texte base64 invalide");
    Divers f;
    EXPECT_TRUE(decoder(R"({"octets":"iVBORw0KGgo"})", f)) << "padding required";
}

TEST(DecodeurJSON, ARawMemberKeepsItsCompactText) {
    Divers d;
    ASSERT_FALSE(decoder(R"({"brut": { "primary" : [1, 2.50, 3], "x": {"y": null, "z": "<é>"} }, "grand": 4})", d));
    EXPECT_EQ(d.brut.texte, R"({"primary":[1,2.50,3],"x":{"y":null,"z":"\u003cé\u003e"}})");
    EXPECT_EQ(d.grand, 4);
    Divers e;
    ASSERT_FALSE(decoder(R"({"brut":12})", e));
    EXPECT_EQ(e.brut.texte, "12");
    Divers f;
    ASSERT_FALSE(decoder(R"({"grand":1})", f));
    EXPECT_EQ(f.brut.texte, "") << "absent: empty";
}

TEST(DecodeurJSON, MapsAndOptionalLists) {
    Divers d;
    ASSERT_FALSE(decoder(R"({"table":{"a":1,"b":2,"a":3},"liste":[4,5]})", d));
    EXPECT_EQ(d.table, (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 2}}));
    EXPECT_EQ(d.liste, (std::optional<std::vector<std::int64_t>>{{4, 5}}));
}

TEST(DecodeurJSON, DeepNestingInASkippedMemberCostsNoStack) {
    std::string profond = R"({"inconnu":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"machine":"m"})";
    EtatPousse e;
    ASSERT_FALSE(decoder(profond, e));
    EXPECT_EQ(e.Machine, "m");
}

TEST(DecodeurJSON, InvalidUtf8IsRefused) {
    EtatPousse e;
    auto erreur = decoder("{\"machine\":\"\xff\"}", e);
    ASSERT_TRUE(erreur);
    EXPECT_FALSE(erreur->finPrematuree);
}

}  // namespace
