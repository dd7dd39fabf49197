// The enumerations of the wire and their tables: every value goes to its
// text and back, the texts are the protocol's, a text that names no value is
// kept as it came, and the JSON descriptions carry them through the tables.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "machines/machines.hpp"
#include "machines/protocole/protocole.hpp"
#include "plateforme/enumeration.hpp"

namespace enumeration_essai {
namespace {

using tabloire::machines::Etape;
using tabloire::plateforme::lire;
using tabloire::plateforme::Nomme;
using tabloire::plateforme::texte;
using tabloire::protocole::GenreTouche;
using tabloire::protocole::IssueAppui;
using tabloire::protocole::TypeMessage;

// Each value to its text and back; texts and values each once; the table
// covers the enumerators 0 to `dernier`.
template <class E>
void allerRetour(E dernier) {
    std::set<std::string_view> textes;
    std::set<int> valeurs;
    // The argument serves to pick the overload by its type, and argument-dependent lookup finds
    // `textesDe` beside each enumeration, without a using declaration here.
    for (const auto& [v, t] : textesDe(E{})) {
        EXPECT_FALSE(t.empty());
        EXPECT_EQ(texte(v), t);
        EXPECT_EQ(lire<E>(t), std::optional<E>(v)) << t;
        EXPECT_TRUE(textes.insert(t).second) << "text twice: " << t;
        EXPECT_TRUE(valeurs.insert(static_cast<int>(v)).second) << "value twice: " << t;
        // The same trip through `Nomme`, built once from the text and once from the value: both
        // must end at the same pair.
        const Nomme<E> depuisTexte{std::string(t)};
        EXPECT_EQ(depuisTexte.valeur(), std::optional<E>(v)) << t;
        EXPECT_EQ(depuisTexte.texte(), t);
        EXPECT_EQ(Nomme<E>(v).texte(), t);
    }
    // Distinct values, none negative, numbering `dernier` + 1 and with `dernier` as the greatest
    // leave no gap: with a last value of 4 they are 0, 1, 2, 3 and 4. An entry missing from the
    // table makes the count one short.
    EXPECT_EQ(valeurs.size(), static_cast<std::size_t>(dernier) + 1) << "every enumerator has its text";
    EXPECT_EQ(*valeurs.rbegin(), static_cast<int>(dernier));
}

// The function hides the enumeration's type, so that a single suite with one parameter type can
// cover all four.
struct CasTable {
    const char* nom;
    std::function<void()> verifier;
};

class Tables : public testing::TestWithParam<CasTable> {};

TEST_P(Tables, EveryValueGoesToItsTextAndBack) { GetParam().verifier(); }

// Each case passes the last enumerator. One added after it, with its text, must take its place
// here, or the count in `allerRetour` no longer agrees.
INSTANTIATE_TEST_SUITE_P(Enumerations, Tables,
                         testing::Values(CasTable{"TypeMessage", [] { allerRetour(TypeMessage::compteRendu); }},
                                         CasTable{"IssueAppui", [] { allerRetour(IssueAppui::echoue); }},
                                         CasTable{"GenreTouche", [] { allerRetour(GenreTouche::commande); }},
                                         CasTable{"Etape", [] { allerRetour(Etape::sansNouvelles); }}),
                         [](const testing::TestParamInfo<CasTable>& i) { return std::string(i.param.nom); });

// The wire texts, as the agents and the page's readers know them.
struct CasTexte {
    const char* nom;
    // Read from the table by `texte` while the suite is being instantiated. As a view, it is
    // compared with `attendu` by content, not by address.
    std::string_view obtenu;
    const char* attendu;
};

class TextesDuFil : public testing::TestWithParam<CasTexte> {};

TEST_P(TextesDuFil, AreTheProtocols) { EXPECT_EQ(GetParam().obtenu, GetParam().attendu); }

// The expected texts are written out here because `allerRetour` compares the table with itself and
// would accept a renamed text. Spelling is not uniform: "compte_rendu" takes an underscore,
// "sans-nouvelles" a hyphen. Since `IssueAppui` and `Etape` share "pris", "fait" and "echoue", the
// case names carry a prefix to stay unique.
INSTANTIATE_TEST_SUITE_P(
    Enumerations, TextesDuFil,
    testing::Values(CasTexte{"bonjour", texte(TypeMessage::bonjour), "bonjour"},
                    CasTexte{"bienvenue", texte(TypeMessage::bienvenue), "bienvenue"},
                    CasTexte{"refus", texte(TypeMessage::refus), "refus"},
                    CasTexte{"touches", texte(TypeMessage::touches), "touches"},
                    CasTexte{"etat", texte(TypeMessage::etat), "etat"},
                    CasTexte{"battement", texte(TypeMessage::battement), "battement"},
                    CasTexte{"appui", texte(TypeMessage::appui), "appui"},
                    CasTexte{"compteRendu", texte(TypeMessage::compteRendu), "compte_rendu"},
                    CasTexte{"issuePris", texte(IssueAppui::pris), "pris"},
                    CasTexte{"issueFait", texte(IssueAppui::fait), "fait"},
                    CasTexte{"issueEchoue", texte(IssueAppui::echoue), "echoue"},
                    CasTexte{"application", texte(GenreTouche::application), "application"},
                    CasTexte{"commande", texte(GenreTouche::commande), "commande"},
                    CasTexte{"depose", texte(Etape::depose), "depose"},
                    CasTexte{"etapePris", texte(Etape::pris), "pris"},
                    CasTexte{"etapeFait", texte(Etape::fait), "fait"},
                    CasTexte{"etapeEchoue", texte(Etape::echoue), "echoue"},
                    CasTexte{"sansNouvelles", texte(Etape::sansNouvelles), "sans-nouvelles"}),
    [](const testing::TestParamInfo<CasTexte>& i) { return std::string(i.param.nom); });

// Texts that name nothing: compared byte for byte, never trimmed nor folded.
struct CasInconnu {
    const char* nom;
    // A string rather than a pointer, because one case holds a NUL byte that a C string would end
    // at.
    std::string texte;
};

class TextesInconnus : public testing::TestWithParam<CasInconnu> {};

// Each text is tried against all four enumerations, then kept in a `Nomme`, which has no value,
// returns the text unchanged and equals neither kind of key.
TEST_P(TextesInconnus, NameNoValueAndAreKeptAsTheyCame) {
    const std::string& t = GetParam().texte;
    EXPECT_FALSE(lire<TypeMessage>(t));
    EXPECT_FALSE(lire<IssueAppui>(t));
    EXPECT_FALSE(lire<GenreTouche>(t));
    EXPECT_FALSE(lire<Etape>(t));
    const Nomme<GenreTouche> n{t};
    EXPECT_FALSE(n.valeur());
    EXPECT_EQ(n.texte(), t);
    EXPECT_FALSE(n == GenreTouche::application);
    EXPECT_FALSE(n == GenreTouche::commande);
}

// Most of these are near misses: another case, a blank on one side, the C++ name in place of the
// wire text, an underscore for a hyphen, a mere prefix. The "nul" case is 5 bytes long; a
// comparison that stopped at the NUL would take it for "fait".
INSTANTIATE_TEST_SUITE_P(
    Enumerations, TextesInconnus,
    testing::Values(CasInconnu{"vide", ""}, CasInconnu{"casse", "Application"}, CasInconnu{"majuscules", "FAIT"},
                    CasInconnu{"blancAvant", " fait"}, CasInconnu{"blancApres", "commande "},
                    CasInconnu{"nomCxx", "compteRendu"}, CasInconnu{"tiretBas", "sans_nouvelles"},
                    CasInconnu{"prefixe", "comm"}, CasInconnu{"nul", std::string("fait\0", 5)},
                    CasInconnu{"autre", "quoi"}),
    [](const testing::TestParamInfo<CasInconnu>& i) { return std::string(i.param.nom); });

// Without a text there is no value, rather than some first enumerator, so a field left out of a
// message cannot pass for a real type. A `Nomme` compares with a value as well as with a text.
TEST(Nomme, EmptyByDefaultAndMadeFromAValue) {
    const Nomme<TypeMessage> vide;
    EXPECT_FALSE(vide.valeur());
    EXPECT_EQ(vide.texte(), "");
    const Nomme<TypeMessage> appui = TypeMessage::appui;
    EXPECT_TRUE(appui == TypeMessage::appui);
    EXPECT_FALSE(appui == TypeMessage::bonjour);
    EXPECT_TRUE(appui == std::string_view("appui"));
}

// Through the records' descriptions: a known text decodes to its value, any
// other text stays as it came (the registry logs it, the key check refuses
// it), a value of another JSON type fails as it does for a text member.
struct CasLigne {
    const char* nom;
    const char* ligne;
    std::optional<TypeMessage> type;
    const char* texteType;
    std::optional<IssueAppui> issue;
    const char* erreur;  // null: decodes
};

class LignesTypees : public testing::TestWithParam<CasLigne> {};

// Decodes one line with `LireMessage` and compares the value and the raw text of the type, then
// the value of the outcome.
TEST_P(LignesTypees, DecodeThroughTheTables) {
    const CasLigne& c = GetParam();
    auto m = tabloire::protocole::LireMessage(c.ligne);
    // A failed decoding has no message to look into, so such a case ends here, once its error has
    // been compared in full.
    if (c.erreur) {
        ASSERT_FALSE(m);
        EXPECT_EQ(m.erreur().texte(), c.erreur);
        return;
    }
    // GoogleTest evaluates what is streamed only when the assertion fails, so `erreur()` is called
    // just when there is an error.
    ASSERT_TRUE(m) << m.erreur().texte();
    EXPECT_EQ(m->Type.valeur(), c.type);
    EXPECT_EQ(m->Type.texte(), c.texteType);
    EXPECT_EQ(m->Issue.valeur(), c.issue);
}

// Case is ignored in keys but not in values: "TYPE" is read as the type, while "Bonjour" names
// none. A null type and an absent one both leave an empty text, without error. A number or a
// boolean fails the whole message, and the error names the field at fault.
INSTANTIATE_TEST_SUITE_P(
    Protocole, LignesTypees,
    testing::Values(
        CasLigne{"compteRendu", R"({"type":"compte_rendu","numero":4,"issue":"fait"})", TypeMessage::compteRendu,
                 "compte_rendu", IssueAppui::fait, nullptr},
        CasLigne{"typeInconnu", R"({"type":"quoi","issue":"bof"})", std::nullopt, "quoi", std::nullopt, nullptr},
        CasLigne{"casseDuType", R"({"type":"Bonjour"})", std::nullopt, "Bonjour", std::nullopt, nullptr},
        CasLigne{"cleEnMajuscules", R"({"TYPE":"etat"})", TypeMessage::etat, "etat", std::nullopt, nullptr},
        CasLigne{"typeNul", R"({"type":null})", std::nullopt, "", std::nullopt, nullptr},
        CasLigne{"sansType", R"({})", std::nullopt, "", std::nullopt, nullptr},
        CasLigne{"typeNombre", R"({"type":3})", std::nullopt, "", std::nullopt,
                 "message illisible : type : un texte attendu, pas le nombre 3"},
        CasLigne{"issueBooleen", R"({"type":"compte_rendu","issue":true})", std::nullopt, "", std::nullopt,
                 "message illisible : issue : un texte attendu, pas un booléen"}),
    [](const testing::TestParamInfo<CasLigne>& i) { return std::string(i.param.nom); });

// The way out: `ligneDe` writes the table's text for a value, and ends the line with the newline
// that separates messages.
TEST(LignesTypees, AreWrittenWithTheirTexts) {
    tabloire::protocole::Message m;
    m.Type = TypeMessage::compteRendu;
    m.Numero = 2;
    m.Issue = IssueAppui::echoue;
    EXPECT_EQ(tabloire::protocole::ligneDe(m), "{\"type\":\"compte_rendu\",\"numero\":2,\"issue\":\"echoue\"}\n");
    tabloire::protocole::Message sansIssue;
    sansIssue.Type = TypeMessage::battement;
    EXPECT_EQ(tabloire::protocole::ligneDe(sansIssue), "{\"type\":\"battement\"}\n") << "an empty outcome is left out";
    // A text that named nothing goes out as it came.
    auto relu = tabloire::protocole::LireMessage(R"({"type":"plus-tard","touches":[{"id":"a","genre":"Commande"}]})");
    // Read and written back, both unknown texts survive, "Commande" with its capital included. The
    // key gains an empty "libelle" and an empty "icone" that the input did not have, whereas the
    // message leaves out its own unset fields.
    ASSERT_TRUE(relu);
    EXPECT_EQ(relu->Touches.at(0).Genre.texte(), "Commande");
    EXPECT_EQ(tabloire::protocole::ligneDe(*relu),
              "{\"type\":\"plus-tard\",\"touches\":[{\"id\":\"a\",\"libelle\":\"\",\"genre\":\"Commande\",\"icone\":{}}]}\n");
}

}  // namespace
}  // namespace enumeration_essai
