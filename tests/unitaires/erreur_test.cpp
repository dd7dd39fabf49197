// Errors as values: the text shown, the detail kept for the journal, the
// identity kept through wrapping.

#include <gtest/gtest.h>

#include "plateforme/erreur.hpp"

namespace {

using tabloire::plateforme::Erreur;
using tabloire::plateforme::ErreurNommee;
using tabloire::plateforme::Resultat;

// Both tests build on this one named error, so est() is asked about the very object the error was
// made from.
const ErreurNommee ErrEssaiDetail{"panne d'essai"};

TEST(ErreurDetail, TheJournalLineAddsTheDetailInBracketsOnly) {
    struct Cas {
        Erreur erreur;
        std::string texte, detail, journal;
    };
    // An empty detail adds no brackets, and a second avecDetail replaces the first instead of
    // joining it. envelopper puts its two texts around the message and leaves the detail alone:
    // "d", given before the wrapping, still ends the journal line, after " — après".
    std::vector<Cas> table{
        {Erreur("connexion refusée par 127.0.0.1:9"), "connexion refusée par 127.0.0.1:9", "",
         "connexion refusée par 127.0.0.1:9"},
        {Erreur("connexion refusée par 127.0.0.1:9").avecDetail("POST http://127.0.0.1:9/api : Couldn't connect"),
         "connexion refusée par 127.0.0.1:9", "POST http://127.0.0.1:9/api : Couldn't connect",
         "connexion refusée par 127.0.0.1:9 (POST http://127.0.0.1:9/api : Couldn't connect)"},
        {Erreur("a").avecDetail(""), "a", "", "a"},
        {Erreur(ErrEssaiDetail).avecDetail("d").envelopper("avant — ", " — après"), "avant — panne d'essai — après", "d",
         "avant — panne d'essai — après (d)"},
        {Erreur("x").avecDetail("premier").avecDetail("second"), "x", "second", "x (second)"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(c.erreur.texte(), c.texte);
        EXPECT_EQ(c.erreur.detail(), c.detail) << c.texte;
        EXPECT_EQ(c.erreur.journal(), c.journal) << c.texte;
    }
}

TEST(ErreurDetail, TheDetailKeepsTheIdentityAndTravelsInAResult) {
    Erreur e = Erreur(ErrEssaiDetail).avecDetail("mots de la bibliothèque");
    EXPECT_TRUE(e.est(ErrEssaiDetail));
    Erreur enveloppee = e.envelopper("musique : ");
    EXPECT_TRUE(enveloppee.est(ErrEssaiDetail));
    EXPECT_EQ(enveloppee.detail(), "mots de la bibliothèque");
    EXPECT_EQ(e.detail(), "mots de la bibliothèque") << "the wrapped error is left as it was";
    // The move comes after the checks on enveloppee, whose contents can't be relied on from here
    // on; the same error is then read back through r.
    Resultat<int> r = std::move(enveloppee);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erreur().journal(), "musique : panne d'essai (mots de la bibliothèque)");
}

}  // namespace
