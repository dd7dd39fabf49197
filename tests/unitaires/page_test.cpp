/*
 * Builds views by hand, renders them to HTML and checks the resulting text by searching for
 * fragments, by counting them and by their order. The small builders fill a view with fixed
 * values, so the numbers expected in the tests can be traced back to them. Most checks run on the
 * body alone, cut out of the full page; those about the head, the style sheet or the script use
 * the whole page. The last two tests leave the markup aside and compare page pointers, to see when
 * a rendered page is shared and when a new one is made.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "page/fonctions.hpp"
#include "page/page.hpp"
#include "page/routes.hpp"

namespace {

using tabloire::EtatPousse;
using tabloire::Fenetre;
using tabloire::Vue;
using tabloire::page::rendrePage;

// Counts matches that do not overlap, since each search resumes after the end of the previous
// match. The motif must not be empty: an empty one is found again at the same place and the loop
// would not end.
std::size_t occurrences(std::string_view texte, std::string_view motif) {
    std::size_t n = 0;
    for (auto i = texte.find(motif); i != std::string_view::npos; i = texte.find(motif, i + motif.size())) ++n;
    return n;
}

// The page from its body on: the style sheet in the head names classes and
// attributes too, and a search must not find them there.
// The body's markup, without the script, which names classes too.
std::string corps(const Vue& v) {
    std::string p = rendrePage(v);
    // A page without a body tag gives npos, which substr would reject with an exception. Clamped
    // to the size, it gives an empty string instead, and the checks then fail with their own
    // messages.
    const auto debut = std::min(p.find("<body>"), p.size());
    // The last script tag is taken as the end. Were there none, the subtraction would still give a
    // count larger than the rest of the page, and substr stops at its end.
    return p.substr(debut, p.rfind("<script>") - debut);
}

// An empty motif is found in any text, so a test table that uses an empty string for "none" must
// check for it before calling this.
bool contient(std::string_view texte, std::string_view motif) { return texte.find(motif) != std::string_view::npos; }

// The markup of the element that opens at the first `debut`, up to `fin`.
std::string_view entre(std::string_view texte, std::string_view debut, std::string_view fin) {
    // The result starts with `debut` itself and stops before `fin`: in "<p>ab</p>c", from "<p>" to
    // "</p>", it is "<p>ab". The first `fin` ends it, so choose one that does not occur inside the
    // element. It is a view into `texte`, which must outlive it.
    auto i = texte.find(debut);
    if (i == std::string_view::npos) return {};
    // The search starts past `debut`, so a `fin` that is also part of the opening text does not
    // end the element at once. With no `fin` the rest of the text is returned.
    auto j = texte.find(fin, i + debut.size());
    return texte.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
}

// The gauges are chosen for their rendering: -1 shows as "non communiqué" and 95 falls in the hot
// range, which ZonesAndSignatures checks.
Fenetre fenetre(std::string projet) {
    Fenetre f;
    f.Projet = std::move(projet);
    f.Teinte = "#3a7";
    f.Contexte = 40;
    f.CinqHeures = -1;
    f.SeptJours = 95;
    return f;
}

// Each call installs a new state, so a second call on the same view replaces its windows rather
// than adding to them. WindowsGrid relies on this.
void avecFenetres(Vue& v, std::vector<Fenetre> fenetres) {
    auto e = std::make_shared<EtatPousse>();
    e->Fenetres = std::move(fenetres);
    v.Etat = std::move(e);
}

// The position of 65 seconds reads 1:05 and is the numerator of the progress bar. A duration of 0
// stands for a track whose length is not known.
tabloire::Morceau morceau(bool joue, double duree) {
    tabloire::Morceau m;
    m.Titre = "Gnossienne";
    m.Artiste = "Satie";
    m.Position = 65;
    m.Duree = duree;
    m.Enceinte = "Atelier";
    m.Lecteur = "lecteur-1";
    m.Volume = 30;
    m.Joue = joue;
    return m;
}

// The label is derived from the id, so touche("x") reads "Touche x" and the tests can tell keys
// apart by either.
tabloire::machines::Touche touche(std::string id) {
    tabloire::machines::Touche t;
    t.ID = id;
    t.Libelle = "Touche " + id;
    t.Emoji = "🔧";
    return t;
}

// A view where everything that may act is there: a playing track, a default
// speaker, favourites, a reachable machine with keys.
Vue vueComplete(bool local) {
    Vue v;
    v.Version = "abc123";
    v.Local = local;
    v.Morceau = morceau(true, 200);
    // One speaker, one favourite and two keys are part of the count of 7 disabled buttons in
    // LiveOnlyOnTheScreenItself. Adding one here changes that count. The default speaker has the
    // id of the one listed.
    v.Enceintes = {{"lecteur-1", "Atelier"}};
    v.EnceinteParDefaut = "lecteur-1";
    v.Favoris = {{"spotify:1", "Radio", "radio", ""}};
    tabloire::machines::Machine m;
    m.Nom = "poste";
    m.Joignable = true;
    m.Touches = std::vector{touche("a"), touche("b")};
    v.Machines = {m};
    return v;
}

TEST(Page, DocumentHeadAndScriptInTheirOrder) {
    Vue v;
    v.Version = "abc123";
    const std::string p = rendrePage(v);
    EXPECT_TRUE(p.starts_with("<!DOCTYPE html><html lang=\"fr\" data-page=\"projets\"><head>")) << p.substr(0, 80);
    // Each piece must start beyond the one before. Even the first has to be past 0, as the doctype
    // comes ahead of it.
    std::size_t avant = 0;
    for (std::string_view piece :
         {"<meta charset=\"utf-8\">", "<meta name=\"version\" content=\"abc123\">",
          "<meta http-equiv=\"refresh\" content=\"1800\">", "<title>tabloire</title>", "<style>", "</style></head>",
          "<body><aside class=\"rail verre\">", "<div class=\"scene\">",
          "<section class=\"page page-projets\" data-page=\"projets\">",
          "<section class=\"page page-musique\" data-page=\"musique\">",
          "<section class=\"page page-touches\" data-page=\"touches\">"}) {
        auto i = p.find(piece);
        // This has to stop the test: npos is larger than any position, so a missing piece would
        // otherwise pass the order check and then make all the following ones fail.
        ASSERT_NE(i, std::string::npos) << piece;
        EXPECT_GT(i, avant) << piece;
        avant = i;
    }
    EXPECT_TRUE(contient(p, "</div><script>((RAFRAICHIR) => {\n'use strict';\n")) << "the script follows the scene";
    EXPECT_TRUE(p.ends_with("demarrer();\n})(5);\n</script></body></html>\n")) << "called with the re-fetch period";
    // The motif leaves out the closing bracket so that a script tag with attributes would be
    // counted too.
    EXPECT_EQ(occurrences(p, "<script"), 1U);
    EXPECT_TRUE(contient(p, "html[data-page=\"projets\"] .page-projets")) << "the embedded style sheet";

    // A playing track changes the page shown first, from the projects to the music.
    v.Morceau = morceau(true, 200);
    EXPECT_TRUE(rendrePage(v).starts_with("<!DOCTYPE html><html lang=\"fr\" data-page=\"musique\">"));
}

TEST(Page, ZonesAndSignatures) {
    Vue v;
    // The names in the order given, each followed by a bar, make the grid's signature, and the two
    // windows give two columns.
    avecFenetres(v, {fenetre("atelier"), fenetre("banc")});
    std::string p = corps(v);
    EXPECT_FALSE(contient(p, "data-zone=\"meteo\""));
    EXPECT_TRUE(contient(p, "</div><div data-zone=\"systeme\"")) << "the gauges follow the clock";
    EXPECT_TRUE(contient(p, "data-zone=\"fenetres\" data-sig=\"atelier|banc|\" class=\"fenetres\" "
                            "style=\"--colonnes: 2;\""));
    // The expected signature comes from the same function the page uses, on an equal window. The
    // test thus checks that the attribute carries it, whatever its format.
    EXPECT_TRUE(contient(p, "data-zone=\"fenetre:atelier\" data-sig=\"" +
                                tabloire::page::signatureFenetre(fenetre("atelier")) +
                                "\" class=\"fenetre verre\" style=\"--teinte: #3a7;\""));
    for (std::string_view zone : {"heure", "systeme", "fraicheur", "messages", "badge-projets", "badge-musique",
                                  "musique", "spectre", "favoris"}) {
        // The quotes on both sides make the whole name match, so "musique" is not also counted in
        // "badge-musique".
        EXPECT_EQ(occurrences(p, "data-zone=\"" + std::string(zone) + "\""), 1U) << zone;
    }
    EXPECT_FALSE(contient(p, "badge-touches")) << "no machine, no keys button";
    // Without a machine the section stays in the page, with an empty row of pills, while its
    // button in the rail is left out.
    EXPECT_TRUE(contient(p, "<section class=\"page page-touches\" data-page=\"touches\"><div class=\"pastilles\">"
                            "</div></section>"));
    // A gauge not communicated, one in the hot range.
    EXPECT_TRUE(contient(p, "<span class=\"nom\">quota 5 h</span><span class=\"inconnu\">non communiqué</span>"));
    EXPECT_TRUE(contient(p, "<span class=\"remplissage chaud\" style=\"width: 95%;\"></span></span>"
                            "<span class=\"valeur\">95 %</span>"));

    tabloire::Meteo m;
    m.Lieu = "Lyon";
    // The temperatures are rounded for display: 21.4 gives 21 and 18.6 gives 19. The two halves
    // tell the rounding rule apart, since rounding them away from zero would give 13 and 25
    // instead of 12 and 24.
    m.Temperature = 21.4;
    m.Ressenti = 18.6;
    m.Min = 12.5;  // ties to even
    m.Max = 24.5;
    m.Vent = 11;
    m.Code = 3;
    m.Jour = true;
    v.Meteo = m;
    v.MeteoAge = "relevé il y a 20 min";
    v.Phase = 1234;
    p = corps(v);
    // The signature holds the rounded temperature, felt temperature, minimum and maximum, then the
    // code, the day flag, the place and the age. The phase goes into the style only and is no part
    // of it.
    EXPECT_TRUE(contient(p, "data-zone=\"meteo\" data-sig=\"21|19|12|24|3|true|Lyon|relevé il y a 20 min\" "
                            "class=\"meteo " +
                                m.Ciel() + "\" style=\"--phase: 1234;\""));
    // The maximum comes first here, whereas the signature has the minimum first. The spaces around
    // the second arrow's left side are no-break spaces and must be written as such in the expected
    // text.
    EXPECT_TRUE(contient(p, "<div class=\"bornes\">↑ <b>24°</b>\u00A0\u00A0↓ <b>12°</b>\u00A0\u00A0· 11 km/h</div>"
                            "<div class=\"age\">relevé il y a 20 min</div>"));
}

TEST(Page, LiveOnlyOnTheScreenItself) {
    struct Cas {
        bool local;
        std::size_t desactivees;  // transport 3, chooser 1, favourite 1, keys 2
        bool avis;
        bool volume;
    };
    // On the screen itself nothing is disabled. For a remote client the 3 transport buttons, the
    // chooser, the favourite and the 2 keys are, which makes 7, and the notice takes the place of
    // the volume.
    for (Cas c : {Cas{true, 0, false, true}, Cas{false, 7, true, false}}) {
        const std::string p = corps(vueComplete(c.local));
        EXPECT_EQ(occurrences(p, "disabled=\"\""), c.desactivees) << c.local;
        // The class and the attribute must go together: a button that only looks inert would still
        // act, and one that is only disabled would not look it.
        EXPECT_EQ(occurrences(p, " inerte\""), c.desactivees) << c.local;
        EXPECT_EQ(contient(p, "<span class=\"reserve\">touches réservées à l'écran</span>"), c.avis) << c.local;
        EXPECT_EQ(contient(p, "class=\"volume\""), c.volume) << c.local;
        for (std::string_view vivant : {"data-commande=", "data-media=", "data-touche=", "data-ouvre-enceintes"}) {
            // A remote page must not carry the attributes either, so each one is expected exactly
            // when the view is local.
            EXPECT_EQ(contient(p, vivant), c.local) << c.local << " " << vivant;
        }
        // The second motif is a longer form of the first, so equal counts mean that no button
        // lacks the type. Without it HTML makes a button a submit button.
        EXPECT_EQ(occurrences(p, "<button"), occurrences(p, "<button type=\"button\""));
    }
}

TEST(Page, WindowsGrid) {
    Vue v;
    std::string p = corps(v);
    // With no state at all the grid keeps one column for its message. The closing tag in the
    // expected text shows that nothing follows it.
    EXPECT_TRUE(contient(p, "style=\"--colonnes: 1;\"><div class=\"vide\">aucune fenêtre de travail ouverte</div>"
                            "</main>"));
    avecFenetres(v, {fenetre("a"), fenetre("b"), fenetre("c"), fenetre("d"), fenetre("e")});
    p = corps(v);
    // Five windows still give four columns, so the fifth goes on to a second row.
    EXPECT_TRUE(contient(p, "style=\"--colonnes: 4;\""));
    EXPECT_EQ(occurrences(p, "class=\"fenetre verre\""), 5U);
    EXPECT_FALSE(contient(p, "aucune fenêtre"));
}

TEST(Page, WindowFooterPills) {
    Fenetre f = fenetre("atelier");
    f.Devant = true;
    f.Branche = "main";
    // A busy tab gets the class and its duration after the name, an idle one just its name.
    f.Onglets = std::vector<tabloire::Onglet>{{"agent", true, "3 min", ""}, {"shell", false, "", ""}};
    f.SessionVue = "2 min";
    f.Modele = "opus";
    f.Effort = "haut";
    f.Cout = 1.5;
    f.TestsRouges = true;
    f.TestsQuand = "14:02";
    Vue v;
    avecFenetres(v, {f});
    const std::string p = corps(v);
    EXPECT_TRUE(contient(p, "class=\"fenetre verre devant\""));
    EXPECT_TRUE(contient(p, "<div class=\"branche\">main</div>"));
    EXPECT_TRUE(contient(p, "<div class=\"onglets\"><span class=\"onglet occupe\">agent · 3 min</span>"
                            "<span class=\"onglet\">shell</span></div>"));
    // The search is limited to the footer, and the pills are matched as one run of text, which
    // fixes their order and leaves no room for another between them. The cost of 1.5 is written
    // with two decimals.
    EXPECT_TRUE(contient(entre(p, "class=\"pied-fenetre\"", "</section>"),
                         "<span class=\"date-session\">vu il y a 2 min</span><span class=\"modele\">opus · haut</span>"
                         "<span class=\"cout\">1.50 $</span><span class=\"tests-rouges\">tests en échec · 14:02</span>"));
}

TEST(Page, TrackProgress) {
    struct Cas {
        bool joue;
        double duree;
        const char* temps;
        const char* ou;
    };
    // Position 65 reads 1:05 and duration 200 reads 3:20. The attribute data-avance is there only
    // for a track that plays and has a known length: a zero duration drops it together with the
    // total, and a pause drops it but keeps the total.
    for (Cas c : {Cas{true, 200, "<span class=\"temps\" data-position=\"65\" data-duree=\"200\" data-avance>1:05 / 3:20",
                      "<div class=\"ou\">Atelier</div>"},
                  Cas{true, 0, "<span class=\"temps\" data-position=\"65\" data-duree=\"0\">1:05</span>",
                      "<div class=\"ou\">Atelier</div>"},
                  Cas{false, 200, "<span class=\"temps\" data-position=\"65\" data-duree=\"200\">1:05 / 3:20",
                      "<div class=\"ou\">Atelier · en pause</div>"}}) {
        Vue v;
        v.Morceau = morceau(c.joue, c.duree);
        const std::string p = corps(v);
        EXPECT_TRUE(contient(p, c.temps)) << c.duree;
        EXPECT_TRUE(contient(p, c.ou)) << c.joue;
        EXPECT_TRUE(contient(p, c.joue ? "class=\"musique verre joue\"" : "class=\"musique verre en-pause\""));
    }
    Vue v;
    // 65 of 260 seconds is a quarter, written with one decimal as 25.0%.
    v.Morceau = morceau(true, 260);
    EXPECT_TRUE(contient(corps(v), "<span class=\"remplissage\" style=\"width: 25.0%;\">"));
}

TEST(Page, MusicErrorWithoutTrack) {
    Vue v;
    v.MusiqueErreur = "boum";
    const std::string p = corps(v);
    EXPECT_TRUE(contient(p, "class=\"musique verre muette\"><div class=\"alerte\">music assistant — boum</div>"
                            "<div class=\"transport\">"));
    // The transport stays in place without a track, but its three buttons are disabled.
    EXPECT_EQ(occurrences(entre(p, "<div class=\"transport\"", "</div>"), "disabled=\"\""), 3U);
    EXPECT_TRUE(contient(p, "data-zone=\"spectre\" class=\"spectre verre\" data-etat=\"erreur\" data-lecteur=\"\""));
    // When the server reports an error, the page must not claim that nothing plays or that there
    // are no speakers or favourites: that is not known.
    EXPECT_FALSE(contient(p, "rien ne joue"));
    EXPECT_FALSE(contient(p, "aucune enceinte disponible"));
    EXPECT_FALSE(contient(p, "aucun favori"));
}

// The last track known, while the music server does not answer: the card
// stays, and its speaker line says why it may be stale.
TEST(Page, TheLastTrackKnownSaysTheServerDoesNotAnswer) {
    Vue v;
    v.Morceau.emplace();
    v.Morceau->Titre = "Titre";
    v.Morceau->Enceinte = "Salon";
    v.Morceau->Joue = true;
    EXPECT_TRUE(contient(corps(v), "<div class=\"ou\">Salon</div>"));
    // The notice is added inside the speaker line, after the name, and the card keeps its playing
    // state and title.
    v.MusiqueAvis = "ne répond pas";
    const std::string p = corps(v);
    EXPECT_TRUE(contient(p, "<div class=\"ou\">Salon<span class=\"avis\"> · music assistant — ne répond pas</span></div>"));
    EXPECT_TRUE(contient(p, "class=\"musique verre joue\""));
    EXPECT_TRUE(contient(p, "<div class=\"t\">Titre</div>"));
}

TEST(Page, SpeakersAndFavourites) {
    Vue v;
    v.Local = true;
    // The view is local but has no speaker, so being on the screen is not enough to make a
    // favourite live: it needs somewhere to play.
    v.Favoris = {{"spotify:1", "Radio", "radio", "https://exemple.fr/p.jpg"}};
    std::string p = corps(v);
    EXPECT_TRUE(contient(p, "<div class=\"vide-favoris alerte\">aucune enceinte disponible</div>"));
    EXPECT_TRUE(contient(p, "class=\"touche favori inerte\" disabled=\"\" aria-label=\"jouer Radio\">"
                            "<img src=\"https://exemple.fr/p.jpg\" alt=\"\" loading=\"lazy\">"))
        << "no speaker: the favourites are inert";
    EXPECT_EQ(occurrences(p, "data-zone=\"spectre\""), 1U);
    EXPECT_TRUE(contient(entre(p, "data-zone=\"spectre\"", "</section>"), "<div class=\"silence\">rien ne joue"));

    struct Cas {
        std::size_t favoris;
        const char* badge;  // empty: none
    };
    // Seven favourites are the most shown, and the badge counts the rest: 8 gives +1 and 10 gives
    // +3.
    for (Cas c : {Cas{7, ""}, Cas{8, "<span class=\"encore\">+1</span>"}, Cas{10, "<span class=\"encore\">+3</span>"}}) {
        Vue w = vueComplete(true);
        w.Favoris.assign(c.favoris, {"spotify:1", "Radio", "radio", ""});
        p = corps(w);
        EXPECT_EQ(contient(p, "class=\"encore\""), *c.badge != '\0') << c.favoris;
        // An empty badge would be found in any text, so the check would mean nothing there. The
        // line above already covers its absence.
        if (*c.badge) {
            EXPECT_TRUE(contient(p, c.badge));
        }
        EXPECT_TRUE(contient(p, "data-par-defaut=\"lecteur-1\" data-nom-defaut=\"Atelier\""));
        EXPECT_TRUE(contient(p, "<button type=\"button\" class=\"touche une-enceinte\" data-enceinte=\"lecteur-1\">"
                                "Atelier</button>"));
    }
    Vue w;
    w.FavorisErreur = "délai dépassé";
    EXPECT_TRUE(contient(corps(w), "<div class=\"vide-favoris alerte\">favoris illisibles — délai dépassé</div>"));
}

TEST(Page, MachineKeys) {
    struct Cas {
        const char* nom;
        tabloire::machines::Machine machine;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    tabloire::machines::Machine seize;
    seize.Nom = "seize";
    seize.Joignable = true;
    seize.Touches.emplace();
    // Sixteen keys are one more than the page shows, hence the +1 expected for this machine.
    for (int i = 0; i < 16; ++i) seize.Touches->push_back(touche(std::to_string(i)));
    tabloire::machines::Machine muette;
    muette.Nom = "muette";
    muette.Erreur = "déclaration illisible";
    muette.Depuis = std::chrono::minutes(5);
    // Reachable but with no list of keys set: this is the case that blames the machine's config,
    // whereas an unreachable one must not show that message.
    tabloire::machines::Machine vide;
    vide.Nom = "vide";
    vide.Joignable = true;
    // Without a time since it was last seen the machine reads "jamais connectée", while the one
    // with 5 minutes set above reads "injoignable depuis 5 min".
    tabloire::machines::Machine jamais;
    jamais.Nom = "jamais";
    jamais.Refus = "jeton inconnu";
    for (const Cas& c : {
             Cas{"seize", seize, {"<span class=\"encore\">+1</span>", "<span class=\"retour\"></span>"}, {"aucune touche"}},
             Cas{"muette",
                 muette,
                 {"class=\"pastille-machine injoignable\" data-machine=\"muette\"",
                  "<span class=\"age\">injoignable depuis 5 min</span>",
                  "<span class=\"alerte\">déclaration illisible</span>", "class=\"badge ambre\">!"},
                 {"aucune touche", "class=\"encore\""}},
             Cas{"vide", vide, {"<div class=\"vide\">aucune touche : la config de vide n'en déclare pas</div>"}, {"injoignable"}},
             Cas{"jamais", jamais, {"jamais connectée", "<span class=\"alerte\">refusée : jeton inconnu</span>"}, {}},
         }) {
        Vue v;
        v.Local = true;
        v.Machines = {c.machine};
        const std::string p = corps(v);
        const std::string_view touches = entre(p, "<section class=\"page page-touches\"", "</section>");
        EXPECT_TRUE(contient(p, "data-vers=\"touches\"")) << c.nom;
        for (const char* s : c.present) EXPECT_TRUE(contient(p, s)) << c.nom << ": " << s;
        // Absence is checked within the keys section alone, because other parts of the body may
        // use the same words: the favourites have an "encore" badge too.
        for (const char* s : c.absent) EXPECT_FALSE(contient(touches, s)) << c.nom << ": " << s;
    }
    tabloire::machines::Touche t = touche("x");
    // The key also has an emoji from touche(), but with an icon set the span holds the image and
    // nothing else.
    t.Icone = "0123abcd";
    t.Confirmer = true;
    t.Ouverte = true;
    t.Retour = "fait";
    Vue v = vueComplete(true);
    v.Machines[0].Touches = std::vector{t};
    const std::string p = corps(v);
    EXPECT_TRUE(contient(p, "<button type=\"button\" class=\"touche touche-machine\" data-touche=\"x\" "
                            "data-confirmer aria-label=\"Touche x\"><span class=\"icone-touche\">"
                            "<img src=\"/icone/0123abcd.png\" alt=\"\"></span>"
                            "<span class=\"libelle-touche\">Touche x</span><i class=\"ouverte\"></i>"));
    EXPECT_TRUE(contient(p, "<span class=\"mot\" data-client></span><span class=\"retour\" data-etat=\"fait\"></span>"));
}

TEST(Page, HostileDataNeverChangesTheStructure) {
    // One mebibyte of plain text ahead of a tag checks that escaping also holds far into a long
    // value. The other values close elements, break out of attributes, or hold a line separator or
    // bytes that are not valid UTF-8.
    const std::string grand(1 << 20, 'x');
    for (std::string hostile : {std::string("</section><script>alert(1)</script>"), std::string("\"'><b onclick=x>"),
                                std::string("a\u2028b</style>"), std::string("\xff\xfe<\xc3"), grand + "<script>"}) {
        Vue v = vueComplete(false);
        Fenetre f = fenetre(hostile);
        // The colour is written into a style attribute, where escaping for HTML is not enough. A
        // value that is no colour comes out as the word "inerte", expected below.
        f.Teinte = "red;}</style><script>";
        f.Branche = f.Modele = f.Duree = f.SessionVue = hostile;
        f.Onglets = std::vector<tabloire::Onglet>{{hostile, true, hostile, hostile}};
        avecFenetres(v, {f});
        v.AgeEtat = v.Heure = v.Date = v.Version = v.MeteoAge = v.MusiqueErreur = v.MusiqueAvis = v.FavorisErreur = hostile;
        v.Morceau->Titre = v.Morceau->Artiste = v.Morceau->Album = v.Morceau->Lecteur = hostile;
        v.Morceau->Pochette = "javascript:alert(1)";
        v.Morceau->Palette = {hostile, hostile};
        v.Enceintes = {{hostile, hostile}};
        v.EnceinteParDefaut = hostile;
        v.Favoris = {{hostile, hostile, hostile, "javascript:alert(2)"}};
        tabloire::Meteo m;
        m.Lieu = hostile;
        v.Meteo = m;
        tabloire::machines::Touche t = touche(hostile);
        t.Libelle = t.Emoji = t.Icone = t.Dernier = hostile;
        v.Machines[0].Nom = v.Machines[0].Erreur = hostile;
        v.Machines[0].Touches = std::vector{t};
        // The whole page is needed here, not just its body, since the version goes into the head
        // and the tags counted below are there too.
        const std::string p = rendrePage(v);
        EXPECT_EQ(occurrences(p, "<script"), 1U);
        EXPECT_EQ(occurrences(p, "<body"), 1U);
        EXPECT_EQ(occurrences(p, "<html"), 1U);
        EXPECT_EQ(occurrences(p, "<style>"), 1U);
        EXPECT_EQ(occurrences(p, "</style>"), 1U);
        // Three of the four are the pages. The two bold tags counted next are the maximum and
        // minimum of the weather, which is why the view has a forecast.
        EXPECT_EQ(occurrences(p, "<section"), 4U);
        EXPECT_EQ(occurrences(p, "<b>"), 2U);
        // Its end, which holds the markup: a search for 1 MiB of "x" would take long.
        EXPECT_FALSE(contient(p, std::string_view(hostile).substr(hostile.size() > 64 ? hostile.size() - 64 : 0)))
            << "only escaped";
        EXPECT_FALSE(contient(p, "javascript:"));
        // One for the track's cover and one for the favourite's picture, the two addresses given a
        // script scheme above.
        EXPECT_EQ(occurrences(p, "src=\"about:invalid#inerte\""), 2U);
        EXPECT_TRUE(contient(p, "style=\"--teinte: inerte;\""));
        EXPECT_FALSE(contient(p, "style=\"--teinte-musique")) << "a hostile palette gives no tint";
    }
}

// Requests that share a view share its page, one per kind of client; another
// view is rendered afresh.
TEST(Page, RenderedOncePerSharedViewAndKindOfClient) {
    tabloire::page::PagesRendues pages;
    auto vue = std::make_shared<const Vue>(vueComplete(true));
    auto locale = pages.pour(vue, true);
    // These compare pointers, not contents: the same page object has to come back, both from the
    // lookup and from a second request.
    EXPECT_EQ(pages.deja(vue, true), locale);
    EXPECT_EQ(pages.pour(vue, true), locale);
    EXPECT_FALSE(contient(locale->page, "touches réservées à l'écran"));
    EXPECT_EQ(pages.deja(vue, false), nullptr) << "not rendered yet for a remote client";
    // The view itself says local, yet this page carries the remote notice: the argument decides
    // what kind of page is rendered, not the view's own flag.
    auto distante = pages.pour(vue, false);
    EXPECT_NE(distante, locale);
    EXPECT_TRUE(contient(distante->page, "touches réservées à l'écran"));

    auto autre = std::make_shared<Vue>(vueComplete(true));
    autre->Heure = "23:59";
    const std::shared_ptr<const Vue> suivante = autre;
    // The lookup alone renders nothing, so a new view has no page until pour() is called for it.
    EXPECT_EQ(pages.deja(suivante, true), nullptr);
    EXPECT_TRUE(contient(pages.pour(suivante, true)->page, "<div class=\"heure\">23:59</div>"));
}

// Another view that renders the same bytes as the last page of its kind of
// client gives that page itself, whose bytes its clients then share; a view
// that renders other bytes gives a page of its own.
TEST(Page, AnotherViewOfTheSameBytesGivesTheLastPage) {
    tabloire::page::PagesRendues pages;
    auto premiere = pages.pour(std::make_shared<const Vue>(vueComplete(true)), true);
    auto distante = pages.pour(std::make_shared<const Vue>(vueComplete(true)), false);
    // The remote page rendered in between does not displace the local one: the last page is
    // remembered per kind of client.
    auto memes = pages.pour(std::make_shared<const Vue>(vueComplete(true)), true);
    EXPECT_EQ(memes, premiere);
    EXPECT_NE(distante, premiere) << "each kind of client its own";
    EXPECT_EQ(pages.pour(std::make_shared<const Vue>(vueComplete(true)), false), distante);

    auto autre = std::make_shared<Vue>(vueComplete(true));
    autre->Heure = "23:59";
    auto nouvelle = pages.pour(autre, true);
    EXPECT_NE(nouvelle, premiere);
    EXPECT_NE(nouvelle->page, premiere->page);
    // And from then on the last page is the new one.
    auto encore = std::make_shared<Vue>(vueComplete(true));
    encore->Heure = "23:59";
    EXPECT_EQ(pages.pour(encore, true), nouvelle);
    // This view has the bytes of the first page again, but that page was replaced by the 23:59
    // one. The test still holds the first page, so its address cannot be reused and the pointers
    // must differ.
    EXPECT_NE(pages.pour(std::make_shared<const Vue>(vueComplete(true)), true), premiere) << "no older page kept";
}

}  // namespace
