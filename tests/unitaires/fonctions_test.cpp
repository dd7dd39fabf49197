/*
 * Checks the small functions that turn raw figures and records into the class names, labels and
 * percentages a page displays. Most tests walk a table of local Cas rows and stream the input
 * after the expectation, so a failing row can be told from its neighbours. The rows sit on both
 * sides of a threshold or feed what stands for a missing figure, such as a negative number, an
 * empty optional or a NaN. PageStates works differently: it changes one Vue step by step, so its
 * expectations depend on the order of the assignments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "page/fonctions.hpp"

// In the namespace of the functions under test, which a using-directive would
// bring into every other test of a unity batch.
namespace tabloire::page {
namespace {

using namespace std::chrono_literals;

TEST(FonctionsPage, Gauges) {
    struct Cas {
        std::int64_t p;
        const char* classe;
        std::int64_t borne;
    };
    // The classes start at 60 and 85: 59 has none, 60 is "tiede" and 85 is "chaud". borne limits
    // the figure to 0..100, so 250 gives 100. A negative figure counts as absent, whereas 0 is a
    // real reading.
    for (Cas c : {Cas{-1, "", 0}, Cas{0, "", 0}, Cas{59, "", 59}, Cas{60, "tiede", 60}, Cas{84, "tiede", 84},
                  Cas{85, "chaud", 85}, Cas{100, "chaud", 100}, Cas{250, "chaud", 100}}) {
        EXPECT_EQ(classeJauge(c.p), c.classe) << c.p;
        EXPECT_EQ(borne(c.p), c.borne) << c.p;
        EXPECT_EQ(absent(c.p), c.p < 0) << c.p;
    }
    EXPECT_FALSE(deref(std::nullopt));
    EXPECT_FALSE(deref(false));
    EXPECT_TRUE(deref(true));
    // The column count follows n but stays within 1..4, so zero or negative counts still give one
    // column.
    for (auto [n, attendu] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {-3, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 4}, {100, 4}}) {
        EXPECT_EQ(colonnes(n), attendu) << n;
    }
    EXPECT_EQ(moins(7, 9), -2);
    // The minimum less 1 wraps round to the maximum. A plain signed subtraction would be undefined
    // behaviour here, so moins has to keep wrapping arithmetic.
    EXPECT_EQ(moins(std::numeric_limits<std::int64_t>::min(), 1), std::numeric_limits<std::int64_t>::max());
}

TEST(FonctionsPage, NumbersInWords) {
    struct Cas {
        double x;
        const char* attendu;
    };
    // The unit is chosen before rounding: 999.7 is below 1000, so it stays in o/s and prints as
    // 1000. Halves go to the even neighbour, hence "2 ko/s" for both 1500 and 2500. From a million
    // on there is one decimal after a comma, and no larger unit takes over.
    for (Cas c : {Cas{-1, "—"}, Cas{0, "0 o/s"}, Cas{999.4, "999 o/s"}, Cas{999.7, "1000 o/s"},
                  Cas{1000, "1 ko/s"}, Cas{1500, "2 ko/s"}, Cas{2500, "2 ko/s"}, Cas{999999, "1000 ko/s"},
                  Cas{1000000, "1,0 Mo/s"}, Cas{12345678, "12,3 Mo/s"}, Cas{1e12, "1000000,0 Mo/s"}}) {
        EXPECT_EQ(debit(c.x), c.attendu) << c.x;
    }
    // Ties go to the even integer here too, and the sign outlives the rounding: -0.4 prints as
    // "-0".
    for (Cas c : {Cas{0.5, "0"}, Cas{1.5, "2"}, Cas{2.5, "2"}, Cas{-0.4, "-0"}, Cas{-2.6, "-3"}, Cas{41.2, "41"}}) {
        EXPECT_EQ(arrondi(c.x), c.attendu) << c.x;
    }
    // Seconds are cut, not rounded, so 59.99 stays at 0:59. Minutes do not roll over into hours:
    // 3725 is 62 × 60 + 5.
    for (Cas c : {Cas{0, "0:00"}, Cas{59.99, "0:59"}, Cas{-3, "0:00"}, Cas{61, "1:01"}, Cas{3725, "62:05"},
                  Cas{std::nan(""), "0:00"}, Cas{-std::numeric_limits<double>::infinity(), "0:00"}}) {
        EXPECT_EQ(minutes(c.x), c.attendu) << c.x;
    }
    // 1e300 fits no built-in integer type, and converting it directly would be undefined. The test
    // asks for some text, whatever it says.
    EXPECT_FALSE(minutes(1e300).empty());
}

TEST(FonctionsPage, ShareOfTheLink) {
    struct Cas {
        Systeme s;
        std::int64_t attendu;
    };
    // The last three figures of a Systeme are Recu, Emis and Lien. A link of zero or less, or a
    // negative flow, gives -1 for "unknown", while two flows of 0 give a true 0. 5000 over a link
    // of 1000 is capped at 100.
    for (Cas c : {Cas{{10, 10, 500, 100, 0}, -1}, Cas{{10, 10, 500, 100, -5}, -1}, Cas{{10, 10, -1, 100, 1000}, -1},
                  Cas{{10, 10, 100, -1, 1000}, -1}, Cas{{10, 10, 0, 0, 1000}, 0}, Cas{{10, 10, 124, 5, 1000}, 12},
                  Cas{{10, 10, 5, 125, 1000}, 13}, Cas{{10, 10, 5000, 0, 1000}, 100}}) {
        EXPECT_EQ(partReseau(c.s), c.attendu) << c.s.Recu << " " << c.s.Emis << " " << c.s.Lien;
    }
}

TEST(FonctionsPage, Track) {
    Morceau m;
    m.Duree = 200;
    m.Position = 50;
    // Without a track the result is a bare "0"; with one it has a decimal, even at zero.
    EXPECT_EQ(progression(std::nullopt), "0");
    EXPECT_EQ(progression(m), "25.0");
    m.Position = 1;
    m.Duree = 3;
    EXPECT_EQ(progression(m), "33.3");
    // A duration of zero must not reach the division, which would give an infinity or a NaN
    // instead of a width.
    m.Duree = 0;
    EXPECT_EQ(progression(m), "0.0");
    m.Duree = 10;
    m.Position = 30;
    EXPECT_EQ(progression(m), "100.0");
    m.Position = -1;
    EXPECT_EQ(progression(m), "0.0");

    struct Cas {
        const char* accent;
        const char* sombre;
        const char* attendu;
    };
    // Accent comes first and Sombre serves when it is empty. A malformed Accent does not fall
    // back: "#a1b2cg" yields nothing although "#112233" is well formed. Just 3 or 6 hexadecimal
    // digits pass, so colour names, rgb() and 8 digits are refused.
    for (Cas c : {Cas{"#abc", "", "--teinte-musique: #abc;"}, Cas{"", "#A1B2C3", "--teinte-musique: #A1B2C3;"},
                  Cas{"#a1b2cg", "#112233", ""}, Cas{"#a1b2c3d4", "", ""}, Cas{"red", "", ""},
                  Cas{"rgb(1,2,3)", "", ""}, Cas{"#abc;}", "", ""}, Cas{"#ab\xC3\xA9", "", ""}, Cas{"", "", ""}}) {
        Morceau t;
        t.Palette.Accent = c.accent;
        t.Palette.Sombre = c.sombre;
        EXPECT_EQ(teinteMusique(t).texte, c.attendu) << c.accent << " / " << c.sombre;
    }
    EXPECT_EQ(teinteMusique(std::nullopt).texte, "");
}

TEST(FonctionsPage, PageStates) {
    Vue v;
    EXPECT_EQ(pageAuRepos(v), "projets");
    EXPECT_EQ(etatSpectre(v), "muet");
    v.Morceau = Morceau{};
    EXPECT_EQ(pageAuRepos(v), "projets");
    EXPECT_EQ(etatSpectre(v), "pause");
    v.Morceau->Joue = true;
    EXPECT_EQ(pageAuRepos(v), "musique");
    EXPECT_EQ(etatSpectre(v), "joue");
    // The piece is still playing at this point, so this shows that an error outranks "joue".
    v.MusiqueErreur = "injoignable";
    EXPECT_EQ(etatSpectre(v), "erreur");

    EtatPousse e;
    Fenetre a, b;
    // A tab counts when its role is exactly "agent" and it is busy. Window a gives 1, since its
    // second tab is idle and its third has a capital; b gives 1, and the window between them has
    // no tab list at all. The total is 2.
    a.Onglets = std::vector<Onglet>{{"agent", true, "", ""}, {"agent", false, "", ""}, {"Agent", true, "", ""}};
    b.Onglets = std::vector<Onglet>{{"agent", true, "", ""}, {"shell", true, "", ""}};
    e.Fenetres = std::vector<Fenetre>{a, Fenetre{}, b};
    v.Etat = std::make_shared<const EtatPousse>(e);
    EXPECT_EQ(agentsOccupes(v), 0) << "a stale state shows no busy count";
    v.EtatFrais = true;
    EXPECT_EQ(agentsOccupes(v), 2);

    EXPECT_FALSE(injoignable(v));
    // One machine whose second member is false is enough, even beside another where it is true.
    v.Machines = {machines::Machine{"a", true, {}, {}, {}, {}}, machines::Machine{"b", false, {}, {}, {}, {}}};
    EXPECT_TRUE(injoignable(v));

    // The identifier is compared with its case, and the first match wins, so the second "salon" is
    // not reached.
    std::vector<Enceinte> enceintes{{"salon", "Salon"}, {"cuisine", "Cuisine"}, {"salon", "Autre"}};
    EXPECT_EQ(nomEnceinte("salon", enceintes), "Salon");
    EXPECT_EQ(nomEnceinte("Salon", enceintes), "");
    EXPECT_EQ(nomEnceinte("", enceintes), "");
}

TEST(FonctionsPage, WindowSignature) {
    Fenetre f;
    f.Projet = "tabloire";
    f.Teinte = "#5ac8fa";
    f.Chemin = "/not/shown";
    f.Branche = "main";
    f.Devant = true;
    f.Contexte = 42;
    f.CinqHeures = -1;
    f.SeptJours = 7;
    // The double nearest to 1.005 lies just below it, so two decimals give 1.00 and not 1.01.
    f.Cout = 1.005;
    f.Duree = "1 h";
    f.Modele = "opus";
    f.Effort = "haut";
    f.SessionVue = "2 min";
    f.TestsQuand = "10:42";
    EXPECT_EQ(signatureFenetre(f), "tabloire|#5ac8fa|main|true|42|-1|7|1.00|1 h|opus|haut|2 min|10:42");
    f.TestsRouges = false;
    EXPECT_EQ(signatureFenetre(f), "tabloire|#5ac8fa|main|true|42|-1|7|1.00|1 h|opus|haut|2 min|10:42|false");
    // Each tab adds three pieces: role, busy flag and age. The command stays out, as the window's
    // Chemin does, so changing either leaves the signature as it was.
    f.Onglets = std::vector<Onglet>{{"agent", true, "3 min", "not shown"}, {"", false, "", ""}};
    EXPECT_EQ(signatureFenetre(f),
              "tabloire|#5ac8fa|main|true|42|-1|7|1.00|1 h|opus|haut|2 min|10:42|false|agent|true|3 min||false|");
    EXPECT_EQ(signatureFenetre(Fenetre{}), "|||false|0|0|0|0.00|||||") << "thirteen pieces, empty ones included";
}

TEST(FonctionsPage, MachineKeys) {
    struct Cas {
        const char* retour;
        const char* retourDetail;
        bool enCours;
        const char* dernier;
        const char* dernierDetail;
        const char* statut;
        const char* classe;
        const char* anneau;
    };
    // A non-empty Retour decides before the last run does: "pris" hides an earlier "fait", and
    // "sans-nouvelles" wins even with EnCours set. With an empty Retour, the last result shows
    // with its age. An unknown word such as "autre" gives empty strings.
    for (Cas c : {
             Cas{"sans-nouvelles", "", false, "", "", "sans nouvelles", "rouge", "echec"},
             Cas{"sans-nouvelles", "délai", true, "fait", "", "sans nouvelles · délai", "rouge", "echec"},
             Cas{"echoue", "refus", false, "fait", "", "échoué · refus", "rouge", "echec"},
             Cas{"echoue", "", false, "", "", "échoué", "rouge", "echec"},
             Cas{"pris", "", true, "fait", "", "en cours…", "", "pris"},
             Cas{"depose", "", false, "", "", "", "", "attente"},
             Cas{"fait", "", false, "fait", "", "fait · 3 min", "vert", "fait"},
             Cas{"", "", false, "echoue", "code 2", "échoué · code 2 · 3 min", "rouge", ""},
             Cas{"", "", false, "echoue", "", "échoué · 3 min", "rouge", ""},
             Cas{"", "", false, "", "", "", "", ""},
             Cas{"autre", "", false, "autre", "", "", "", ""},
         }) {
        machines::Touche t;
        t.Retour = c.retour;
        t.RetourDetail = c.retourDetail;
        t.EnCours = c.enCours;
        t.Dernier = c.dernier;
        t.DernierDetail = c.dernierDetail;
        t.DernierAge = 3min;
        EXPECT_EQ(statutTouche(t), c.statut) << c.retour << " " << c.dernier;
        EXPECT_EQ(classeStatut(t), c.classe) << c.retour << " " << c.dernier;
        // The ring follows Retour, not the last result: a last run that failed, with an empty
        // Retour, leaves it empty.
        EXPECT_EQ(anneau(t), c.anneau) << c.retour;
    }
    EXPECT_EQ(avecDetail("a", ""), "a");
    EXPECT_EQ(avecDetail("a", "b"), "a · b");
}

}  // namespace
}  // namespace tabloire::page
