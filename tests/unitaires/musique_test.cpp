/*
 * Checks how the music server's JSON and player records become the values the screen shows, and
 * when that server is read again. Most tests are tables of independent rows, each calling one
 * conversion with its input and comparing the result. No test waits or reads a clock: the current
 * time is passed in as an argument, so hours can go by in a few rows. The last test differs from
 * the tables before it: its rows are successive steps on a single Lectures object, and each
 * expectation depends on the steps above it.
 */
#include <gtest/gtest.h>

#include "ecran/vue.hpp"
#include "musique/ma.hpp"
#include "musique/visualiseur.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using tabloire::lecteurMA;

// Takes seconds since the epoch, as the player records do. A double near 1.8e9 has steps of about
// 2.4e-7 s, so positions derived from it are compared within 1e-6 and not exactly.
system_clock::time_point instant(double secondes) {
    return system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(secondes)));
}

// CurrentMedia is optional and has to be created by emplace before its members are set. The volume
// is left unset on purpose: a test below relies on it.
lecteurMA joueur(const std::string& etat, double ecoule, double misAJour) {
    lecteurMA l;
    l.PlayerID = "salon";
    l.Name = "Salon";
    l.PlaybackState = etat;
    l.CurrentMedia.emplace();
    l.CurrentMedia->Title = "T";
    l.CurrentMedia->Duration = 200;
    l.ElapsedTime = ecoule;
    l.ElapsedTimeLastUpdated = misAJour;
    return l;
}

// The time since the last update is added to the elapsed time only when the player is playing and
// the update is believable; otherwise the reported 30 s stand.
TEST(MorceauDe, ThePositionMovesForwardOnlyWhilePlayingAndWithinADay) {
    const double t = 1'800'000'000.0;
    struct Cas {
        std::string etat;
        double misAJour;
        double position;
    };
    // Playing, updated 12.5 s ago: 30 + 12.5 = 42.5. The other rows stay at 30: paused or idle, an
    // update 5 s in the future, one 90000 s old when a day has 86400, and an update time of 0.
    for (const Cas& c : {Cas{"playing", t - 12.5, 42.5}, Cas{"paused", t - 12.5, 30}, Cas{"playing", t + 5, 30},
                         Cas{"playing", t - 90000, 30}, Cas{"playing", 0, 30}, Cas{"idle", t - 3, 30}}) {
        auto m = tabloire::morceauDe(joueur(c.etat, 30, c.misAJour), instant(t));
        EXPECT_NEAR(m.Position, c.position, 1e-6) << c.etat << " " << c.misAJour;
        EXPECT_EQ(m.Joue, c.etat == "playing");
    }
    auto m = tabloire::morceauDe(joueur("playing", 30, 0), instant(t));
    EXPECT_EQ(m.Volume, -1) << "no volume reported";
    EXPECT_EQ(m.Lecteur, "salon");
    EXPECT_EQ(m.Enceinte, "Salon");
    EXPECT_EQ(m.Duree, 200);
}

TEST(Progression, Table) {
    struct Cas {
        double position, duree, attendu;
    };
    // The ratio is held between 0 and 1: 250 of 200 gives 1, 50 of 200 gives 0.25, and -1 gives 0.
    // A length of zero or less gives 0 whatever the position.
    for (Cas c : {Cas{250, 200, 1}, Cas{50, 200, 0.25}, Cas{10, 0, 0}, Cas{-1, 200, 0}, Cas{0, -5, 0}}) {
        tabloire::Morceau m;
        m.Position = c.position;
        m.Duree = c.duree;
        EXPECT_DOUBLE_EQ(m.Progression(), c.attendu);
    }
}

TEST(Palette, ColoursAndTheirFaults) {
    // on_dark is preferred to accent when both are there, hence white and not #8ec5f0; the next
    // check shows accent used alone. Each number becomes two hexadecimal digits: 47, 127, 212
    // gives 2f, 7f, d4.
    auto p = tabloire::lirePalette({R"({"on_dark":[255,255,255],"accent":[142,197,240],"background_dark":[47,127,212]})"});
    EXPECT_EQ(p.Accent, "#ffffff");
    EXPECT_EQ(p.Sombre, "#2f7fd4");
    EXPECT_EQ(tabloire::lirePalette({R"({"accent":[142,197,240]})"}).Accent, "#8ec5f0");
    EXPECT_EQ(tabloire::lirePalette({R"({"accent":[142,197,240,9]})"}).Accent, "#8ec5f0") << "more numbers ignored";
    // A number outside 0 to 255, or fewer than three numbers, gives no colour instead of a clamped
    // or partial one.
    for (const char* faux : {R"({"accent":[256,0,0]})", R"({"accent":[-1,0,0]})", R"({"accent":[1,2]})"}) {
        EXPECT_EQ(tabloire::lirePalette({faux}).Accent, "") << faux;
    }
    // Text that is empty, is not an object or has members of the wrong type leaves both colours
    // empty, with no error for the caller to handle.
    for (const char* illisible : {"", "[]", "\"bleu\"", R"({"accent":[1.5,2,3]})", R"({"accent":"x"})"}) {
        auto q = tabloire::lirePalette({illisible});
        EXPECT_EQ(q.Accent, "") << illisible;
        EXPECT_EQ(q.Sombre, "") << illisible;
    }
}

TEST(EnceintesDe, FiltersButKeepsTheRememberedHiddenPlayer) {
    auto l = [](std::string id, std::optional<bool> dispo, std::optional<bool> actif, bool cache) {
        lecteurMA x;
        x.PlayerID = id;
        x.Name = "N" + id;
        x.Available = dispo;
        x.Enabled = actif;
        x.HideInUI = cache;
        return x;
    };
    // An unset flag does not exclude a player: "a" has neither and stays. "b" is unavailable, "c"
    // disabled and "d" hidden.
    std::vector<lecteurMA> liste{l("a", std::nullopt, std::nullopt, false), l("b", false, true, false),
                                 l("c", true, false, false), l("d", true, true, true), l("e", true, true, false)};
    auto ids = [](const std::vector<tabloire::Enceinte>& v) {
        std::vector<std::string> r;
        for (auto& e : v) r.push_back(e.ID);
        return r;
    };
    // The second argument is the remembered player. It brings back "d", which is only hidden, at
    // its place in the list, but not "b", which is unavailable.
    EXPECT_EQ(ids(tabloire::enceintesDe(liste, "")), (std::vector<std::string>{"a", "e"}));
    EXPECT_EQ(ids(tabloire::enceintesDe(liste, "d")), (std::vector<std::string>{"a", "d", "e"}));
    EXPECT_EQ(ids(tabloire::enceintesDe(liste, "b")), (std::vector<std::string>{"a", "e"})) << "unavailable stays out";
}

TEST(PochetteDe, OnlyARemoteHttpsThumb) {
    tabloire::favoriMA f;
    // Each image fails one condition: the first is not https, the second is not a thumb, the third
    // has its flag false. With none left the answer is an empty string.
    f.Metadata.Images = {{"thumb", "http://x/a.jpg", true}, {"fanart", "https://x/b.jpg", true},
                         {"thumb", "https://x/c.jpg", false}};
    EXPECT_EQ(tabloire::pochetteDe(f), "");
    // Two images now meet every condition, and the first in list order is taken.
    f.Metadata.Images.push_back({"thumb", "https://x/d.jpg", true});
    f.Metadata.Images.push_back({"thumb", "https://x/e.jpg", true});
    EXPECT_EQ(tabloire::pochetteDe(f), "https://x/d.jpg");
}

// Names are compared by the bytes of their lower-case form, not by the rules of a language, so
// accented letters come after the plain ones: "Etre" is before "étang" because 'e' is 0x65 and 'é'
// starts with 0xC3.
TEST(TrierParNom, LowerCaseThenBytesAndStable) {
    struct Cas {
        std::vector<std::string> noms;
        std::vector<std::string> tries;
    };
    // Names equal in lower case keep their input order, which is why "Été" and "été" appear both
    // ways round. "İzmir" comes before "ja" because its capital is lowered to something that sorts
    // as 'i'. Bytes that are not UTF-8 are still told apart, 0xFE before 0xFF.
    std::vector<Cas> table{
        {{"beta", "Alpha", "alpha"}, {"Alpha", "alpha", "beta"}},
        {{"Été", "étang", "Etre", "été"}, {"Etre", "étang", "Été", "été"}},
        {{"été", "Été"}, {"été", "Été"}},
        {{"Ωmega", "zeta", "ωmega"}, {"zeta", "Ωmega", "ωmega"}},
        {{"ωmega", "Ωmega"}, {"ωmega", "Ωmega"}},
        {{"ÉCOLE", "école", "ecole"}, {"ecole", "ÉCOLE", "école"}},
        {{"ja", "İzmir"}, {"İzmir", "ja"}},
        {{"\xff", "B", "\xfe"}, {"B", "\xfe", "\xff"}},
    };
    for (const auto& c : table) {
        std::vector<tabloire::Favori> favoris;
        for (std::size_t i = 0; i < c.noms.size(); ++i) favoris.push_back({std::to_string(i), c.noms[i], "albums", ""});
        tabloire::trierParNom(favoris);
        std::vector<std::string> noms;
        for (const auto& f : favoris) noms.push_back(f.Nom);
        EXPECT_EQ(noms, c.tries);
    }
}

TEST(DecoderListe, BareArraysEnvelopesAndEmptyBodies) {
    // Line breaks and blanks before the array are skipped.
    auto a = tabloire::decoderListe<tabloire::favoriMA>("\n\r\n [{\"uri\":\"u\",\"name\":\"n\"}]");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ((*a)[0].URI, "u");
    auto b = tabloire::decoderListe<tabloire::favoriMA>(R"({"result":[{"uri":"v"}],"autre":1})");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ((*b)[0].URI, "v");
    // details marks a failure even when a result comes with it, so the list must not be used.
    auto c = tabloire::decoderListe<tabloire::favoriMA>(R"({"result":[{"uri":"v"}],"details":"panne"})");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.erreur().texte(), "music assistant : panne");
    auto d = tabloire::decoderListe<tabloire::favoriMA>(" \t\r\n");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.erreur().texte(), "music assistant a répondu un corps vide");
    // A null result is a valid empty list, unlike the body of blanks above, which is an error.
    auto e = tabloire::decoderListe<tabloire::favoriMA>(R"({"result":null})");
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e->empty());
    EXPECT_FALSE((tabloire::decoderListe<tabloire::lecteurMA>(R"([{"volume_level":12.5}])").ok()))
        << "a wrong member type fails the whole list";
}

// Players as the music server may write them: members nothing reads, broken
// texts, numbers beyond their fields.
TEST(DecoderListe, OutsideInputTable) {
    // nom and palette have defaults so that rows expecting an error can leave them out; an empty
    // palette is not checked.
    struct Cas {
        std::string corps;
        std::string erreur;  // empty: read
        std::string nom = {};
        std::string palette = {};
    };
    for (const Cas& c : {
             Cas{R"([{"name":"Salon","x":1e400,"y":[-1e400,)" + std::string(100000, '8') + "]}]", "", "Salon", ""},
             Cas{R"({"result":[{"name":"Salon \ud800"}],"extra":{"z":1e-400}})", "", "Salon \xEF\xBF\xBD", ""},
             Cas{R"([{"name":"\udc00\ud83c\udfb5"}])", "", "\xEF\xBF\xBD\xF0\x9F\x8E\xB5", ""},
             Cas{"[{\"name\":\"Cuisine \xff\"}]", "", "Cuisine \xEF\xBF\xBD", ""},
             Cas{R"([{"current_media":{"palette":{"accent":[1e400, 2.50]}}}])", "", "", R"({"accent":[1e400,2.50]})"},
             Cas{"[{\"name\":\"a\tb\"}]", R"(JSON invalide à l'octet 12 : "\t" inattendu)"},
             Cas{R"([{"name":"a"}] [)", "", "a", ""},  // an answer body: what follows is not read
             Cas{R"([{"volume_level":99999999999999999999}])",
                 "[0].volume_level : le nombre 99999999999999999999 est hors des bornes permises"},
             Cas{R"([{"elapsed_time":1e400}])", "[0].elapsed_time : le nombre 1e400 est hors des bornes permises"},
             Cas{R"([{"name":"a"})", "fin inattendue du JSON"},
         }) {
        auto l = tabloire::decoderListe<lecteurMA>(c.corps);
        if (!c.erreur.empty()) {
            // The cut keeps the body with 100000 digits from flooding the failure message.
            ASSERT_FALSE(l.ok()) << c.corps.substr(0, 60);
            EXPECT_EQ(l.erreur().texte(), c.erreur);
            continue;
        }
        ASSERT_TRUE(l.ok()) << c.corps.substr(0, 60) << " : " << l.erreur().texte();
        ASSERT_EQ(l->size(), 1u);
        EXPECT_EQ((*l)[0].Name, c.nom);
        if (!c.palette.empty()) {
            ASSERT_TRUE((*l)[0].CurrentMedia);
            EXPECT_EQ((*l)[0].CurrentMedia->Palette.texte, c.palette);
        }
    }
}

// The speaker now playing comes first, then the remembered one, then the first of the list. The
// first two count only if the list has them: "Z" gives way to "B", and "C" to "A". An empty list
// gives an empty string.
TEST(EnceinteParDefaut, Table) {
    std::vector<tabloire::Enceinte> ab{{"A", "a"}, {"B", "b"}};
    tabloire::Morceau surB;
    surB.Lecteur = "B";
    EXPECT_EQ(tabloire::enceinteParDefaut(surB, "A", ab), "B");
    EXPECT_EQ(tabloire::enceinteParDefaut(std::nullopt, "C", ab), "A");
    EXPECT_EQ(tabloire::enceinteParDefaut(std::nullopt, "B", ab), "B");
    tabloire::Morceau surZ;
    surZ.Lecteur = "Z";
    EXPECT_EQ(tabloire::enceinteParDefaut(surZ, "B", ab), "B");
    EXPECT_EQ(tabloire::enceinteParDefaut(std::nullopt, "", {}), "");
}

}  // namespace

TEST(RelaisDe, Table) {
    // A leading "http" is replaced by "ws", one final slash is dropped and the path is added. The
    // 's' of https is simply what remains, which gives wss. A base without that prefix still gets
    // "ws" in front, hence "wsma.atelier".
    const std::pair<const char*, const char*> cas[] = {
        {"http://127.0.0.1:8095", "ws://127.0.0.1:8095/milkdrop_visualizer"},
        {"https://ma.atelier:8443/", "wss://ma.atelier:8443/milkdrop_visualizer"},
        {"http://ma/chemin//", "ws://ma/chemin//milkdrop_visualizer"},  // one slash only comes off
        {"ma.atelier:8095", "wsma.atelier:8095/milkdrop_visualizer"},
        {"HTTP://ma", "wsHTTP://ma/milkdrop_visualizer"},  // the scheme's lower-case letters only
        {"", "ws/milkdrop_visualizer"},
    };
    for (const auto& [base, relais] : cas) EXPECT_EQ(tabloire::relaisDe(base), relais) << base;
}

namespace {

// What the views get of the music server, step by step: one read at a time,
// a wait bounded by the read's start, the last track while it does not answer.
TEST(Lectures, SharedReadsBoundedWaitsRetriesAndTheLastTrackKnown) {
    using tabloire::Lectures;
    const Lectures::Instant t0{};
    // The wall clock stays fixed while t advances from row to row: readings are stamped mur and
    // served at mur + 2 s, so the track always shows at 10 + 2 = 12 s.
    const auto mur = instant(1'800'000'000);
    tabloire::CeQuiJoue joue;
    joue.morceau.emplace();
    joue.morceau->Titre = "T";
    joue.morceau->Position = 10;
    joue.morceau->Joue = true;
    const tabloire::plateforme::Erreur refus("connexion refusée par 127.0.0.1:8095");
    const tabloire::plateforme::Erreur muet("pas de réponse en 3 s");
    Lectures l;
    // Which members matter depends on quoi; the others keep their defaults, so a short outcome row
    // also expects that no page is woken.
    struct PasLecture {
        int ms;
        enum { vue, montre, lue, refusee, muette, commande } quoi;
        bool lance = false;  // a view starts a read
        int attente = -1;  // a view: ms it may still wait, -1 none
        std::string erreur{};  // what is shown: why nothing is
        std::string avis{};  // what is shown: beside the last track
        bool repond = false;  // what is shown: the view's own answer
        bool signaler = false;  // an outcome: the pages are woken
    };
    using P = PasLecture;
    const std::string silence(Lectures::silence);
    const std::string refuse = "connexion refusée par 127.0.0.1:8095";
    const std::string rien = "pas de réponse en 3 s";
    // The wait runs from the start of the read: begun at 0, it leaves a view at 100 ms only 150 of
    // the 250 ms. The reading of 400 serves a view 100 ms later, yet that of 6500 does not serve
    // the one at 6600, because a command came between them. The five minutes count from that last
    // good reading at 6500, not from the failure at 6900.
    const std::vector<PasLecture> table{
        {0, P::vue, true, 250},
        {100, P::vue, false, 150},  // shares the read, waits what is left of its bound
        {250, P::montre, false, -1, silence},  // the bound: nothing known, no answer
        {400, P::lue, false, -1, "", "", false, true},  // late: the pages were told it did not answer
        {500, P::vue, false},  // the late reading, without a new read
        {500, P::montre, false, -1, "", "", true},
        {600, P::vue, true, 250},
        {610, P::lue},  // in time: nothing to wake
        {610, P::montre, false, -1, "", "", true},
        {1000, P::vue, true, 250},
        {1010, P::refusee},
        {1010, P::montre, false, -1, refuse},  // a prompt refusal is shown as it is
        {1500, P::vue, false},  // and not asked again within a second
        {1500, P::montre, false, -1, refuse},
        {2100, P::vue, true, 250},
        {2350, P::montre, false, -1, "", refuse},  // no answer: the last track, and the last reason
        {5100, P::muette},  // nothing in 3 s
        {5200, P::vue, false},
        {5200, P::montre, false, -1, "", rien},
        {6200, P::vue, true, 250},
        {6450, P::montre, false, -1, "", rien},
        {6500, P::lue, false, -1, "", "", false, true},
        {6550, P::commande},  // a reading older than a command is not shown as new
        {6600, P::vue, true, 250},
        {6900, P::muette},
        {6900, P::montre, false, -1, "", rien},
        {6500 + 300'000, P::montre, false, -1, "", rien},  // the last track is kept five minutes
        {6500 + 300'001, P::montre, false, -1, rien},
    };
    int n = 0;
    for (const PasLecture& p : table) {
        ++n;
        const auto t = t0 + std::chrono::milliseconds(p.ms);
        switch (p.quoi) {
            case P::vue: {
                // demander goes first because it may start the read whose limit attendre then
                // reports; with nothing to wait for, attendre gives no limit, noted as -1.
                const bool lance = l.demander(t);
                EXPECT_EQ(lance, p.lance) << "pas " << n;
                auto limite = l.attendre(t);
                EXPECT_EQ(limite ? (*limite - t) / 1ms : -1, p.attente) << "pas " << n;
                break;
            }
            case P::montre: {
                auto a = l.servir(t, mur + 2s);
                EXPECT_EQ(a.erreur, p.erreur) << "pas " << n;
                // An answer has either a reading or an error, never both; avis is the reason that
                // may stand beside a reading.
                EXPECT_EQ(a.lecture.has_value(), p.erreur.empty()) << "pas " << n;
                EXPECT_EQ(a.avis, p.avis) << "pas " << n;
                EXPECT_EQ(a.repond, p.repond) << "pas " << n;
                if (a.lecture) {
                    EXPECT_EQ(a.lecture->morceau->Position, 12) << "moved on from its reading, pas " << n;
                }
                break;
            }
            case P::lue:
            case P::refusee:
            case P::muette: {
                // A reading and a failure go through the same recu. A refusal and a silence differ
                // here only in the error's text and in the moment it arrives.
                auto issue = p.quoi == P::lue ? l.recu(joue, t, mur)
                    : p.quoi == P::refusee    ? l.recu(refus, t, mur)
                                              : l.recu(muet, t, mur);
                EXPECT_EQ(issue.signaler, p.signaler) << "pas " << n;
                break;
            }
            case P::commande: l.commande(); break;
        }
    }
}

}  // namespace
