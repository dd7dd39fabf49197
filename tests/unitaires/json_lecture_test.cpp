/*
 * Checks the JSON decoder, which fills a record from text and returns an optional error: an empty
 * result means success. Records describe their members through a champsJSON overload, and the
 * decoder matches keys against it, converts what it knows and skips the rest. The tests cover
 * conversion and its error paths, the handling of strings and numbers at their limits, the syntax
 * faults with their offsets, and very deep or very long input. A Suite argument settles what may
 * follow the value; without it, trailing content is ignored. An error also tells input that ended
 * too early from input that is wrong.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "etat/etat.hpp"
#include "plateforme/json/lecture.hpp"
#include "plateforme/texte.hpp"

namespace {

using tabloire::plateforme::json::decoder;
using tabloire::plateforme::json::Suite;
using tabloire::EtatPousse;
using tabloire::Fenetre;

// Gathers field kinds that the tests need side by side: integers of different range and sign, a
// double, base64 bytes, raw JSON, an optional list and a map.
struct Divers {
    std::int64_t grand = 0;
    std::uint64_t naturel = 0;
    int petit = 0;
    double reel = 0;
    tabloire::plateforme::json::Octets octets;
    tabloire::plateforme::json::Brut brut;
    std::optional<std::vector<std::int64_t>> liste;
    std::map<std::string, std::int64_t> table;
};

// The pointer parameter has no name and serves as a tag: its type selects the overload, so no
// object is needed to obtain the table.
constexpr auto champsJSON(const Divers*) {
    using namespace tabloire::plateforme::json;
    return std::tuple{champ("grand", &Divers::grand),   champ("naturel", &Divers::naturel),
                      champ("petit", &Divers::petit),   champ("reel", &Divers::reel),
                      champ("octets", &Divers::octets), champ("brut", &Divers::brut),
                      champ("liste", &Divers::liste),   champ("table", &Divers::table)};
}

// The record contains a list of itself, so a bound can be tested one level down. A std::vector
// accepts the still incomplete type here.
struct Borne {
    std::vector<std::int64_t> liste;
    std::optional<std::vector<Borne>> sous;
};

constexpr auto champsJSON(const Borne*) {
    using namespace tabloire::plateforme::json;
    // The bounds belong to the fields: at most 3 numbers in a "liste" and 2 records in a "sous",
    // at whatever depth they occur.
    return std::tuple{champ("liste", &Borne::liste, auPlus(3)), champ("sous", &Borne::sous, auPlus(2))};
}

// Past its bound a list fails with its count; the elements past the bound are
// not decoded (a wrong one there is not the error).
TEST(DecodeurJSON, BoundedListsGiveTheirCountAndTheirBound) {
    struct Cas {
        const char* json;
        const char* erreur;  // empty: accepted
    };
    // Three elements are still accepted and four are not. The path repeats the key as the input
    // spells it, hence "LISTE", and the count of 6 includes the elements after the third. Within
    // the bound, a wrong element is reported by its own index, as in liste[2].
    for (Cas c : {Cas{R"({"liste":[1,2,3],"sous":[{},{"liste":[4,5,6]}]})", ""},
                  Cas{R"({"liste":[1,2,3,4]})", "liste : 4 éléments, 3 au plus"},
                  Cas{R"({"LISTE":[1,2,3,"x",[1e400],{}]})", "LISTE : 6 éléments, 3 au plus"},
                  Cas{R"({"sous":[{},{"liste":[1,2,3,4,5]}]})", "sous[1].liste : 5 éléments, 3 au plus"},
                  Cas{R"({"sous":[{},{},{"liste":"pas lu"}]})", "sous : 3 éléments, 2 au plus"},
                  Cas{R"({"liste":[1,2,"x"]})", "liste[2] : un entier attendu, pas un texte"}}) {
        Borne b;
        auto erreur = decoder(c.json, b);
        if (*c.erreur == 0) {
            // GoogleTest evaluates the streamed part just when the expectation fails, so the empty
            // optional is not dereferenced on success.
            EXPECT_FALSE(erreur) << c.json << " : " << erreur->message;
        } else {
            ASSERT_TRUE(erreur) << c.json;
            EXPECT_EQ(erreur->message, c.erreur) << c.json;
        }
    }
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
    // The skipped values hold nested objects, arrays and a null. Finding "projet" between them
    // shows that skipping stops exactly at the end of a value.
    ASSERT_FALSE(decoder(R"({"inconnu":{"a":[1,{"b":null}],"c":"d"},"projet":"x","autre":[[[]]]})", f));
    EXPECT_EQ(f.Projet, "x");
}

TEST(DecodeurJSON, TheLastDuplicateWinsAcrossLetterCase) {
    Fenetre f;
    ASSERT_FALSE(decoder(R"({"projet":"a","PROJET":"b","Projet":"c"})", f));
    EXPECT_EQ(f.Projet, "c");
    EtatPousse e;
    // The first object sets App and the second does not mention it, which tells replacement from
    // merging.
    ASSERT_FALSE(decoder(R"({"messagerie":{"app":"x","non_lus":2},"messagerie":{"non_lus":3}})", e));
    ASSERT_TRUE(e.Messagerie);
    EXPECT_EQ(e.Messagerie->App, "");  // the later member replaces the earlier one whole
    EXPECT_EQ(e.Messagerie->NonLus, 3);
    // The same rule holds for lists: the second array replaces the two earlier windows instead of
    // adding to them or overwriting the first alone.
    ASSERT_FALSE(decoder(R"({"fenetres":[{"projet":"a"},{"projet":"b"}],"fenetres":[{"projet":"c"}]})", e));
    ASSERT_EQ(e.Fenetres->size(), 1u);
    EXPECT_EQ((*e.Fenetres)[0].Projet, "c");
}

TEST(DecodeurJSON, NullLeavesTheEmptyValue) {
    Fenetre f;
    // The null is accepted for a text, a number, a list, an optional flag and a plain flag alike,
    // with no type error.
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
    // The optional is set but empty. The writer depends on this difference too, as it gives [] for
    // one and null for the other.
    ASSERT_TRUE(e.Fenetres);
    EXPECT_TRUE(e.Fenetres->empty());
}

// A table's case is named by its own `nom`, so that its test keeps its name
// from one build to the next.
template <class Cas>
std::string nomDuCas(const testing::TestParamInfo<Cas>& i) {
    return i.param.nom;
}

// nom becomes part of a GoogleTest name, so it has to be unique within its table and made of
// letters, digits or underscores.
struct CasRefuse {
    const char* nom;
    const char* json;
    const char* message;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it, a failing parameter
// would be dumped as raw bytes.
void PrintTo(const CasRefuse& c, std::ostream* os) { *os << c.json; }

class DecodeurJSONRefus : public testing::TestWithParam<CasRefuse> {};

TEST_P(DecodeurJSONRefus, WrongTypesAreErrorsThatSayWhere) {
    EtatPousse e;
    auto erreur = decoder(GetParam().json, e);
    ASSERT_TRUE(erreur) << GetParam().json;
    EXPECT_EQ(erreur->message, GetParam().message);
    // The text was complete and merely of the wrong type, so a caller must not take it for input
    // that was cut off.
    EXPECT_FALSE(erreur->finPrematuree);
}

// The message begins with the path to the value, indices counted from 0; at the root there is no
// path. An integer field judges the notation and not the value, so 1e2 is refused although it
// equals 100. 9223372036854775808 is one more than the largest signed 64-bit integer and fails on
// range instead.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeurJSONRefus,
    testing::Values(
        CasRefuse{"contexteDecimal", R"({"fenetres":[{"contexte":42.5}]})", "fenetres[0].contexte : le nombre 42.5 n'est pas un entier"},
        CasRefuse{"contexteExposant", R"({"fenetres":[{"contexte":1e2}]})", "fenetres[0].contexte : le nombre 1e2 n'est pas un entier"},
        CasRefuse{"contexteTexte", R"({"fenetres":[{"contexte":"4"}]})", "fenetres[0].contexte : un entier attendu, pas un texte"},
        CasRefuse{"contexteHorsBornes", R"({"fenetres":[{"contexte":9223372036854775808}]})",
                  "fenetres[0].contexte : le nombre 9223372036854775808 est hors des bornes permises"},
        CasRefuse{"machineNombre", R"({"machine":5})", "machine : un texte attendu, pas le nombre 5"},
        CasRefuse{"machineObjet", R"({"machine":{"a":1}})", "machine : un texte attendu, pas un objet"},
        CasRefuse{"fenetresObjet", R"({"fenetres":{}})", "fenetres : un tableau attendu, pas un objet"},
        CasRefuse{"occupeTexte", R"({"fenetres":[{},{"onglets":[{"occupe":"oui"}]}]})",
                  "fenetres[1].onglets[0].occupe : un booléen attendu, pas un texte"},
        CasRefuse{"messagerieTableau", R"({"messagerie":[]})", "messagerie : un objet attendu, pas un tableau"},
        CasRefuse{"racineTableau", R"([1,2])", "un objet attendu, pas un tableau"},
        CasRefuse{"racineTexte", R"("texte")", "un objet attendu, pas un texte"},
        CasRefuse{"racineBooleen", R"(true)", "un objet attendu, pas un booléen"}),
    nomDuCas<CasRefuse>);

TEST(DecodeurJSON, SyntaxErrorsAndPrematureEnds) {
    EtatPousse e;
    struct Cas {
        const char* json;
        bool prematuree;
    };
    // A row is premature when more bytes could still make it valid: "tru" could become "true". In
    // {"a":01} no continuation helps, since a number may not go on after a leading zero.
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
    // Reading ends with the closing brace, so what follows may be anything, even text that is not
    // JSON.
    ASSERT_FALSE(decoder(R"({"machine":"a"} suite {{{ quelconque)", e, Suite::ignoree));
    EXPECT_EQ(e.Machine, "a");
    EtatPousse f;
    EXPECT_TRUE(decoder(R"({"machine":"a"} x)", f, Suite::interdite));
    EtatPousse g;
    // Blanks after the value are allowed even where further content is forbidden.
    EXPECT_FALSE(decoder(R"({"machine":"a"}  )", g, Suite::interdite));
}

TEST(DecodeurJSON, IntegersKeepTheirFieldsRange) {
    struct Cas {
        const char* json;
        bool accepte;
    };
    // The rows take both ends of the signed 64-bit range and the top of the unsigned one.
    // 2147483648 and -2147483649 lie one step outside a 32-bit int. A double field takes integers
    // as well, but 1e400 exceeds the largest double, about 1.8e308, and is refused instead of
    // becoming infinity.
    for (Cas c : {Cas{R"({"grand":-9223372036854775808})", true}, Cas{R"({"grand":9223372036854775807})", true},
                  Cas{R"({"naturel":18446744073709551615})", true}, Cas{R"({"naturel":-1})", false},
                  Cas{R"({"petit":2147483647})", true}, Cas{R"({"petit":2147483648})", false},
                  Cas{R"({"petit":-2147483649})", false}, Cas{R"({"reel":3})", true}, Cas{R"({"reel":-0.25})", true},
                  Cas{R"({"reel":1e400})", false}}) {
        Divers d;
        // decoder returns an error when it fails, so the negation reads as "accepted".
        EXPECT_EQ(!decoder(c.json, d), c.accepte) << c.json;
    }
    Divers d;
    ASSERT_FALSE(decoder(R"({"reel":3})", d));
    EXPECT_EQ(d.reel, 3.0);
}

TEST(DecodeurJSON, BytesAreStandardBase64) {
    Divers d;
    // Eight bytes take 12 base64 characters, the last of them one "=" of padding. The row without
    // it, further down, has 11 and is refused.
    ASSERT_FALSE(decoder(R"({"octets":"iVBORw0KGgo="})", d));
    EXPECT_EQ(d.octets, (tabloire::plateforme::json::Octets{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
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
    // A raw member may be a bare scalar, not just an object or an array.
    ASSERT_FALSE(decoder(R"({"brut":12})", e));
    EXPECT_EQ(e.brut.texte, "12");
    Divers f;
    ASSERT_FALSE(decoder(R"({"grand":1})", f));
    EXPECT_EQ(f.brut.texte, "") << "absent: empty";
}

TEST(DecodeurJSON, MapsAndOptionalLists) {
    Divers d;
    ASSERT_FALSE(decoder(R"({"table":{"a":1,"b":2,"a":3},"liste":[4,5]})", d));
    // Within a map a repeated key keeps its last value too, so "a" is 3.
    EXPECT_EQ(d.table, (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 2}}));
    EXPECT_EQ(d.liste, (std::optional<std::vector<std::int64_t>>{{4, 5}}));
}

TEST(DecodeurJSON, DeepNestingInASkippedMemberCostsNoStack) {
    // A decoder that called itself for each bracket would need 200000 stack frames here. The
    // member after the brackets proves that their end was found.
    std::string profond = R"({"inconnu":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"machine":"m"})";
    EtatPousse e;
    ASSERT_FALSE(decoder(profond, e));
    EXPECT_EQ(e.Machine, "m");
}

TEST(DecodeurJSON, InvalidUtf8InAStringBecomesReplacementCharacters) {
    EtatPousse e;
    ASSERT_FALSE(decoder("{\"machine\":\"\xff\"}", e));
    EXPECT_EQ(e.Machine, "\xEF\xBF\xBD");
}

// Wrapped as {"inconnu":…,"machine":"m"}: nothing reads them, so they only
// have to be JSON.
TEST(DecodeurJSON, UnknownValuesAreOnlyCheckedForSyntax) {
    // A number of 100000 digits fits no numeric type, so the row passes just if a skipped number
    // is checked for form and not converted.
    const std::string chiffres(100000, '7');
    for (const std::string& valeur :
         {std::string("1e400"), std::string("-1e400"), std::string("1E+400"), std::string("1e-400"),
          std::string("0.5e99999999999999999999"), chiffres, "-" + chiffres, "0." + chiffres + "e-99999",
          std::string(R"([1e400,{"a":[-1e400,{"b":1e-400}]},[[[]]]])"),
          std::string(R"({"x":1e400,"y":{"z":[)") + chiffres + "]}}", std::string(R"("\ud800")"),
          std::string(R"("\udc00\ud800x")"), std::string(R"({"\ud800":["\udfff"]})"), std::string("\"\xff\xc0\""),
          std::string(R"("\u0000\"\\\/\b\f\n\r\t")")}) {
        EtatPousse e;
        std::string json = R"({"inconnu":)" + valeur + R"(,"machine":"m"})";
        // Suite::interdite makes the test stricter: a value skipped too short would leave bytes
        // behind and raise an error.
        auto erreur = decoder(json, e, Suite::interdite);
        EXPECT_FALSE(erreur) << valeur.substr(0, 60) << " : " << erreur->message;
        EXPECT_EQ(e.Machine, "m") << valeur.substr(0, 60);
    }
    // Unknown members of a record that is read, and the values of a skipped array.
    EtatPousse e;
    // The same tolerance applies one level down, inside a window that is being decoded and on both
    // sides of a member it knows.
    ASSERT_FALSE(decoder(R"({"fenetres":[{"x":1e400,"projet":"p","y":[)" + chiffres + "]}]}", e));
    EXPECT_EQ((*e.Fenetres)[0].Projet, "p");
}

TEST(DecodeurJSON, EscapesAndSurrogates) {
    struct Cas {
        const char* litteral;  // a JSON string, quotes included
        // A std::string and not a pointer, because one expected text is a single NUL character.
        std::string texte;
    };
    for (const Cas& c : {
             Cas{R"("\ud800")", "\xEF\xBF\xBD"},
             Cas{R"("\udc00")", "\xEF\xBF\xBD"},
             Cas{R"("\ud800x")", "\xEF\xBF\xBDx"},
             Cas{R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
             Cas{R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
             Cas{R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
             Cas{R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
             Cas{R"("\uD83D\uDE00!")", "\xF0\x9F\x98\x80!"},
             Cas{R"("\ud83d\ude00\ud83d")", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
             Cas{R"("\u0000")", std::string(1, '\0')},
             Cas{R"("a\u00e9\u20ac\"\\\/\b\f\n\r\t")", "aé€\"\\/\b\f\n\r\t"},
             Cas{"\"d\xc3\xa9j\xc3\xa0\"", "déjà"},
             Cas{"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
             Cas{"\"\xc3\"", "\xEF\xBF\xBD"},                                   // cut sequence
             Cas{"\"\xc0\xaf\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong
             Cas{"\"\xed\xa0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // an encoded surrogate
             Cas{"\"\x7f\"", "\x7f"},
         }) {
        EtatPousse e;
        auto erreur = decoder(std::string(R"({"machine":)") + c.litteral + "}", e);
        ASSERT_FALSE(erreur) << c.litteral << " : " << erreur->message;
        EXPECT_EQ(e.Machine, c.texte) << c.litteral;
    }
    // Keys are decoded the same way before they are matched.
    EtatPousse e;
    ASSERT_FALSE(decoder(R"({"m\u0061chine":"x"})", e));
    EXPECT_EQ(e.Machine, "x");
    Divers d;
    // The keys of a map go through the same replacement as values, so a lone surrogate in a key is
    // no error.
    ASSERT_FALSE(decoder(R"({"table":{"\ud800":1}})", d));
    EXPECT_EQ(d.table, (std::map<std::string, std::int64_t>{{"\xEF\xBF\xBD", 1}}));
}

struct CasSyntaxe {
    const char* nom;
    // Holds its own length, because one input contains a NUL in its middle; a char pointer would
    // end there.
    std::string json;
    const char* message;
};

// The inputs contain control bytes and invalid UTF-8, so they are passed through guillemets
// instead of being streamed to the terminal as they are.
void PrintTo(const CasSyntaxe& c, std::ostream* os) { *os << tabloire::plateforme::guillemets(c.json, 60); }

class DecodeurJSONSyntaxe : public testing::TestWithParam<CasSyntaxe> {};

// Every fault names the byte at fault and its place, counted from 1, or says
// the input ended inside the value, whether a record reads the value or not.
TEST_P(DecodeurJSONSyntaxe, TheFaultyByteAndItsOffset) {
    EtatPousse e;
    auto erreur = decoder(GetParam().json, e, Suite::interdite);
    ASSERT_TRUE(erreur) << GetParam().json;
    EXPECT_EQ(erreur->message, GetParam().message) << GetParam().json;
    // The flag and the message must agree in both directions: no early end without the flag, and
    // no flag on a faulty byte.
    EXPECT_EQ(erreur->finPrematuree, erreur->message == "fin inattendue du JSON");
}

// The rows store pointers into this string, so it has to live as long as the tests do, as a
// constant at namespace scope does.
const std::string finInattendue = "fin inattendue du JSON";

// The offset is that of the first byte that cannot continue the value, not of the token's start:
// in {"a":tru} the "t" is byte 6, but the "}" at byte 9 is at fault. Offsets count bytes, yet a
// multi-byte character such as "é" is shown whole. A value cut by the end of input gives the other
// message, even in the middle of an escape, a number or a UTF-8 sequence.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeurJSONSyntaxe,
    testing::Values(
        // Raw control bytes in strings, read or skipped.
        CasSyntaxe{"nulBrut", std::string("{\"machine\":\"a\0b\"}", 17), R"(JSON invalide à l'octet 14 : "\x00" inattendu)"},
        CasSyntaxe{"tabulationBrute", "{\"machine\":\"a\tb\"}", R"(JSON invalide à l'octet 14 : "\t" inattendu)"},
        CasSyntaxe{"sautDeLigneBrut", "{\"machine\":\"a\nb\"}", R"(JSON invalide à l'octet 14 : "\n" inattendu)"},
        CasSyntaxe{"controleBrut", "{\"machine\":\"a\x1f\"}", R"(JSON invalide à l'octet 14 : "\x1f" inattendu)"},
        CasSyntaxe{"tabulationHorsRecord", "{\"inconnu\":\"\t\"}", R"(JSON invalide à l'octet 13 : "\t" inattendu)"},
        CasSyntaxe{"tabulationDansUneCle", "{\"inconnu\":{\"a\tb\":1}}", R"(JSON invalide à l'octet 15 : "\t" inattendu)"},
        // Escapes.
        CasSyntaxe{"echappementInconnu", R"({"machine":"\x"})", R"(JSON invalide à l'octet 14 : "x" inattendu)"},
        CasSyntaxe{"unicodeCourt", R"({"machine":"\u12"})", R"(JSON invalide à l'octet 17 : "\"" inattendu)"},
        CasSyntaxe{"unicodeNonHexadecimal", R"({"inconnu":"\u00g0"})", R"(JSON invalide à l'octet 17 : "g" inattendu)"},
        CasSyntaxe{"secondUnicodeCourt", R"({"machine":"\ud800\u12"})", R"(JSON invalide à l'octet 23 : "\"" inattendu)"},
        CasSyntaxe{"apostropheEchappee", R"({"machine":"\'"})", R"(JSON invalide à l'octet 14 : "'" inattendu)"},
        // Literals.
        CasSyntaxe{"vraiTronque", R"({"a":tru})", R"(JSON invalide à l'octet 9 : "}" inattendu)"},
        CasSyntaxe{"nulTronque", R"({"a":nul})", R"(JSON invalide à l'octet 9 : "}" inattendu)"},
        CasSyntaxe{"fauxTronque", R"({"a":fals})", R"(JSON invalide à l'octet 10 : "}" inattendu)"},
        CasSyntaxe{"vraiMajuscule", R"({"a":True})", R"(JSON invalide à l'octet 6 : "T" inattendu)"},
        // Numbers.
        CasSyntaxe{"zeroDevant", R"({"a":01})", R"(JSON invalide à l'octet 7 : "1" inattendu)"},
        CasSyntaxe{"zeroDevantNegatif", R"({"a":-01})", R"(JSON invalide à l'octet 8 : "1" inattendu)"},
        CasSyntaxe{"pointFinal", R"({"a":1.})", R"(JSON invalide à l'octet 8 : "}" inattendu)"},
        CasSyntaxe{"moinsSeul", R"({"a":-})", R"(JSON invalide à l'octet 7 : "}" inattendu)"},
        CasSyntaxe{"exposantVide", R"({"a":1e})", R"(JSON invalide à l'octet 8 : "}" inattendu)"},
        CasSyntaxe{"exposantSigneSeul", R"({"a":1e+})", R"(JSON invalide à l'octet 9 : "}" inattendu)"},
        CasSyntaxe{"plusDevant", R"({"a":+1})", R"(JSON invalide à l'octet 6 : "+" inattendu)"},
        CasSyntaxe{"pointDevant", R"({"a":.5})", R"(JSON invalide à l'octet 6 : "." inattendu)"},
        CasSyntaxe{"deuxPoints", R"({"a":1.5.2})", R"(JSON invalide à l'octet 9 : "." inattendu)"},
        // Structure.
        CasSyntaxe{"cleSansGuillemets", "{machine}", R"(JSON invalide à l'octet 2 : "m" inattendu)"},
        CasSyntaxe{"virguleFinaleObjet", R"({"a":1,})", R"(JSON invalide à l'octet 8 : "}" inattendu)"},
        CasSyntaxe{"virguleFinaleTableau", R"({"inconnu":[1,]})", R"(JSON invalide à l'octet 15 : "]" inattendu)"},
        CasSyntaxe{"tableauFermeParAccolade", R"({"inconnu":[1}})", R"(JSON invalide à l'octet 14 : "}" inattendu)"},
        CasSyntaxe{"objetFermeParCrochet", R"({"a":1])", R"(JSON invalide à l'octet 7 : "]" inattendu)"},
        CasSyntaxe{"deuxPointsManquants", R"({"a" 1})", R"(JSON invalide à l'octet 6 : "1" inattendu)"},
        CasSyntaxe{"virguleManquante", R"({"a":1 "b":2})", R"(JSON invalide à l'octet 8 : "\"" inattendu)"},
        CasSyntaxe{"octetInvalide", "{\"a\":\xff}", R"(JSON invalide à l'octet 6 : "\xff" inattendu)"},
        CasSyntaxe{"lettreAccentuee", "{\"a\":\xc3\xa9}", R"(JSON invalide à l'octet 6 : "é" inattendu)"},
        CasSyntaxe{"tabulationVerticale", "{\"a\":\v1}", R"(JSON invalide à l'octet 6 : "\v" inattendu)"},
        // Trailing content, one value a line.
        CasSyntaxe{"texteApres", R"({"machine":"a"} x)", R"(JSON invalide à l'octet 17 : "x" inattendu)"},
        CasSyntaxe{"objetApres", R"({"machine":"a"}{})", R"(JSON invalide à l'octet 16 : "{" inattendu)"},
        CasSyntaxe{"sautDePageApres", "{\"machine\":\"a\"} \t\f", R"(JSON invalide à l'octet 18 : "\f" inattendu)"},
        CasSyntaxe{"nullApresNull", "null null", R"(JSON invalide à l'octet 6 : "n" inattendu)"},
        // The input ends inside the value.
        CasSyntaxe{"vide", "", finInattendue.c_str()}, CasSyntaxe{"blancs", " \r\n\t", finInattendue.c_str()}, CasSyntaxe{"accoladeSeule", "{", finInattendue.c_str()},
        CasSyntaxe{"cleSeule", R"({"machine")", finInattendue.c_str()}, CasSyntaxe{"valeurManquante", R"({"machine":)", finInattendue.c_str()},
        CasSyntaxe{"texteOuvert", R"({"machine":"a)", finInattendue.c_str()}, CasSyntaxe{"objetOuvert", R"({"machine":"a")", finInattendue.c_str()},
        CasSyntaxe{"apresVirgule", R"({"machine":"a",)", finInattendue.c_str()}, CasSyntaxe{"tableauOuvert", R"({"inconnu":[[1,2)", finInattendue.c_str()},
        CasSyntaxe{"echappementOuvert", R"({"inconnu":"\)", finInattendue.c_str()}, CasSyntaxe{"unicodeOuvert", R"({"inconnu":"\u00)", finInattendue.c_str()},
        CasSyntaxe{"substitutOuvert", R"({"machine":"\ud800)", finInattendue.c_str()}, CasSyntaxe{"moinsFinal", R"({"inconnu":-)", finInattendue.c_str()},
        CasSyntaxe{"pointFinalOuvert", R"({"inconnu":1.)", finInattendue.c_str()}, CasSyntaxe{"exposantOuvert", R"({"inconnu":1e-)", finInattendue.c_str()},
        CasSyntaxe{"litteralOuvert", R"({"inconnu":tr)", finInattendue.c_str()}, CasSyntaxe{"utf8Ouvert", "{\"machine\":\"\xc3", finInattendue.c_str()},
        CasSyntaxe{"imbrique", R"({"fenetres":[{"onglets":[{"role":"r"})", finInattendue.c_str()}),
    nomDuCas<CasSyntaxe>);

TEST(DecodeurJSON, WhatFollowsAStreamedValueIsNotRead) {
    // Each suffix would be an error if it were looked at, including the lone invalid byte and the
    // open quote. No Suite is passed, so this also fixes the default.
    for (const char* suite : {"", " x", "{", "\xff", "\"", ",", "]"}) {
        EtatPousse e;
        EXPECT_FALSE(decoder(std::string(R"({"machine":"a"})") + suite, e)) << suite;
        EXPECT_EQ(e.Machine, "a");
    }
    EtatPousse e;
    EXPECT_FALSE(decoder("{\"machine\":\"a\"}\r\n \t\n", e, Suite::interdite)) << "blanks are no content";
    EtatPousse f;
    // The three bytes of a UTF-8 byte order mark are skipped in front of the value, even under the
    // strict setting.
    EXPECT_FALSE(decoder("\xEF\xBB\xBF{\"machine\":\"b\"}", f, Suite::interdite)) << "a byte order mark first";
    EXPECT_EQ(f.Machine, "b");
}

TEST(DecodeurJSON, NumbersBeyondTheirField) {
    // Long enough to show that the error message shortens the number instead of repeating it.
    const std::string chiffres(100000, '9');
    struct Cas {
        std::string json;
        std::string erreur;  // empty: accepted
        // The value expected in the double field. It is not compared in rows that expect an error,
        // so those leave it at 0.
        double reel = 0;
    };
    // Messages keep 40 characters of the number with its sign, hence 39 digits after a minus. For
    // integers the notation is judged before the range, so 1e400 is "not an integer" there but out
    // of bounds for a double. Too small is no error: 1e-400 becomes 0. A long fraction of nines
    // rounds to 1.
    for (const Cas& c : {
             Cas{R"({"grand":)" + chiffres + "}",
                 "grand : le nombre " + chiffres.substr(0, 40) + "… est hors des bornes permises"},
             Cas{R"({"grand":-)" + chiffres + "}",
                 "grand : le nombre -" + chiffres.substr(0, 39) + "… est hors des bornes permises"},
             Cas{R"({"grand":-9223372036854775809})", "grand : le nombre -9223372036854775809 est hors des bornes permises"},
             Cas{R"({"naturel":18446744073709551616})",
                 "naturel : le nombre 18446744073709551616 est hors des bornes permises"},
             Cas{R"({"petit":1e400})", "petit : le nombre 1e400 n'est pas un entier"},
             Cas{R"({"liste":[1,-0,1e400]})", "liste[2] : le nombre 1e400 n'est pas un entier"},
             Cas{R"({"reel":1e400})", "reel : le nombre 1e400 est hors des bornes permises"},
             Cas{R"({"reel":-1e400})", "reel : le nombre -1e400 est hors des bornes permises"},
             Cas{R"({"reel":)" + chiffres + "}", "reel : le nombre " + chiffres.substr(0, 40) + "… est hors des bornes permises"},
             Cas{R"({"reel":0.1e99999999999999999999})", "reel : le nombre 0.1e99999999999999999999 est hors des bornes permises"},
             Cas{R"({"reel":1e-400})", "", 0},
             Cas{R"({"reel":-1e-400})", "", 0},
             Cas{R"({"reel":0.)" + chiffres + "}", "", 1},
             Cas{R"({"reel":1)" + std::string(300, '0') + "}", "", 1e300},
             Cas{R"({"reel":18446744073709551616})", "", 18446744073709551616.0},
             Cas{R"({"reel":-9223372036854775809})", "", -9223372036854775809.0},
             Cas{R"({"reel":2.5E+3})", "", 2500},
         }) {
        Divers d;
        auto erreur = decoder(c.json, d);
        if (c.erreur.empty()) {
            EXPECT_FALSE(erreur) << c.json.substr(0, 60) << " : " << erreur->message;
            // The comparison allows for rounding in the last places and treats -0 as equal to 0,
            // which the -1e-400 row may rely on.
            EXPECT_DOUBLE_EQ(d.reel, c.reel) << c.json.substr(0, 60);
        } else {
            ASSERT_TRUE(erreur) << c.json.substr(0, 60);
            EXPECT_EQ(erreur->message, c.erreur);
        }
    }
}

TEST(DecodeurJSON, ARawMemberKeepsTheTextOfItsNumbers) {
    struct Cas {
        std::string json;
        std::string brut;
    };
    const std::string chiffres(1000, '3');
    for (const Cas& c : {Cas{"1.0e+2", "1.0e+2"}, Cas{"-0", "-0"}, Cas{"1E400", "1E400"}, Cas{chiffres, chiffres},
                         Cas{"[ 0.10 , -1e-400 ]", "[0.10,-1e-400]"}, Cas{R"("\ud800\n")", "\"\xEF\xBF\xBD\\n\""},
                         Cas{R"({ "\u0041" : [ true , false , null ] })", R"({"A":[true,false,null]})"},
                         Cas{"null", "null"}}) {
        Divers d;
        ASSERT_FALSE(decoder(R"({"brut":)" + c.json + R"(,"grand":1})", d)) << c.json;
        EXPECT_EQ(d.brut.texte, c.brut) << c.json;
        // The member after the raw one shows that reading resumed at the right place.
        EXPECT_EQ(d.grand, 1);
    }
}

TEST(DecodeurJSON, NestingIsBoundOnlyByTheInput) {
    // A mebibyte of brackets: the input ends inside the value, no stack spent.
    EtatPousse e;
    // The brackets are never closed, so the expected outcome is an ordinary early end and not a
    // depth limit of its own.
    auto erreur = decoder(R"({"inconnu":)" + std::string(1024 * 1024, '['), e);
    ASSERT_TRUE(erreur);
    EXPECT_TRUE(erreur->finPrematuree);
    // Deep raw text is rebuilt level by level.
    const std::string profond = std::string(100000, '[') + std::string(100000, ']');
    // Raw text has to be stored and not just skipped, so this follows a different path from the
    // unknown member above. The result must have the same 200000 brackets as the input.
    Divers d;
    ASSERT_FALSE(decoder(R"({"brut":)" + profond + "}", d));
    EXPECT_EQ(d.brut.texte, profond);
}

}  // namespace
