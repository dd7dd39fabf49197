/*
 * Pushes states to POST /etat and checks what the server keeps of them, either through GET
 * /api/vue or directly in the store. Each test configures its own server before starting it, since
 * parameters and clocks are given beforehand. The refusal tests first store a known state, then
 * check that a rejected body leaves it in place. Other tests move the clocks by hand to age a
 * push, or hold the decoding thread to show that the rest of the server keeps answering.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include "client_http.hpp"
#include "etat/routes.hpp"
#include "serveur_essai.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;

// Clocks the test moves by hand.
struct Horloges {
    // Shared ownership lets the clock functions given to the server read the same value that the
    // test moves. It is atomic because the server reads it from its own threads.
    std::shared_ptr<std::atomic<std::int64_t>> monotone = std::make_shared<std::atomic<std::int64_t>>(5'000'000'000);
    std::shared_ptr<std::atomic<std::int64_t>> murale = std::make_shared<std::atomic<std::int64_t>>(0);
    // Each function copies its shared pointer, so it stays valid without this object. The wall
    // time is cast because system_clock may tick more coarsely than a nanosecond.
    tabloire::Horloges horloges() const {
        return {[m = monotone] { return steady_clock::time_point(nanoseconds(m->load())); },
                [m = murale] { return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(m->load()))); }};
    }
};

json vue(unsigned short port) {
    auto r = essai::requete(port, "GET", "/api/vue");
    EXPECT_TRUE(r);
    EXPECT_EQ(r->statut, 200);
    EXPECT_EQ(r->entete("content-type"), "application/json");
    EXPECT_TRUE(r->corps.ends_with("}\n"));
    return json::parse(r->corps);
}

TEST(PousseeEtat, AnswersAndStoreTable) {
    essai::ServeurEssai s;
    s.demarrer();
    // A known state to look for after each refusal below.
    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat", R"({"machine":"avant"})")->statut, 204);
    struct Cas {
        const char* corps;
        const char* message;  // empty: 204
    };
    // Positions in the messages count bytes from 1: in {machine} the "m" is byte 2, and the raw
    // tab after {"machine":"a is byte 14. A number out of range is an error only in a member that
    // is read. The unread 1e400 passes, and that body fails because it stops before its closing
    // brace.
    for (Cas c : {Cas{"", "état illisible : fin inattendue du JSON\n"},
                  Cas{R"({"machine":"a")", "état illisible : fin inattendue du JSON\n"},
                  Cas{"{machine}", "état illisible : JSON invalide à l'octet 2 : \"m\" inattendu\n"},
                  Cas{R"({"fenetres":[{"contexte":42.5}]})",
                      "état illisible : fenetres[0].contexte : le nombre 42.5 n'est pas un entier\n"},
                  Cas{"[]", "état illisible : un objet attendu, pas un tableau\n"},
                  Cas{R"("texte")", "état illisible : un objet attendu, pas un texte\n"},
                  Cas{"{\"machine\":\"a\tb\"}", "état illisible : JSON invalide à l'octet 14 : \"\\t\" inattendu\n"},
                  Cas{"{\"x\":\"\x01\"}", "état illisible : JSON invalide à l'octet 7 : \"\\x01\" inattendu\n"},
                  Cas{R"({"machine":"\x"})", "état illisible : JSON invalide à l'octet 14 : \"x\" inattendu\n"},
                  Cas{R"({"machine":"a","x":1e400)", "état illisible : fin inattendue du JSON\n"},
                  Cas{R"({"fenetres":[{"contexte":99999999999999999999}]})",
                      "état illisible : fenetres[0].contexte : le nombre 99999999999999999999 est hors des bornes "
                      "permises\n"},
                  Cas{R"({"fenetres":[{"cout":-1e400}]})",
                      "état illisible : fenetres[0].cout : le nombre -1e400 est hors des bornes permises\n"}}) {
        auto r = essai::requete(s.port(), "POST", "/etat", c.corps);
        ASSERT_TRUE(r) << c.corps;
        EXPECT_EQ(r->statut, 400) << c.corps;
        EXPECT_EQ(r->entete("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->corps, c.message) << c.corps;
        EXPECT_EQ(vue(s.port())["etat"]["machine"], "avant") << "store untouched by " << c.corps;
    }
}

// Builds a body of n windows with the same number of tabs, except that the last window can have
// its own count. For example, fenetres(5, 3, 65) gives four windows of 3 tabs and a fifth of 65,
// hence the error at fenetres[4]. A zero third argument leaves the last window like the others.
std::string fenetres(std::size_t n, std::size_t onglets = 0, std::size_t ongletsDeLaDerniere = 0) {
    std::string f = R"({"projet":"p","onglets":[)";
    std::string derniere = f;
    for (std::size_t j = 0; j < onglets; ++j) f += j ? ",{}" : "{}";
    for (std::size_t j = 0; j < ongletsDeLaDerniere; ++j) derniere += j ? ",{}" : "{}";
    f += "]}";
    derniere += "]}";
    std::string corps = R"({"machine":"borne","fenetres":[)";
    for (std::size_t i = 0; i < n; ++i) corps += (i ? "," : "") + (i + 1 == n && ongletsDeLaDerniere ? derniere : f);
    return corps + "]}";
}

// A pushed state holds at most 256 windows of 64 tabs: beyond, the push is
// refused with the count and the bound, and the state in place stays.
TEST(PousseeEtat, WindowsAndTabsAreBounded) {
    essai::ServeurEssai s;
    s.demarrer();
    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat", R"({"machine":"avant"})")->statut, 204);
    // Grown by 3 bytes per window while the result, with its 2 closing bytes, stays under
    // limiteEtat. The body is thus refused for its number of windows and not for its size.
    std::string vides = R"({"fenetres":[{})";
    while (vides.size() + 5 < tabloire::limiteEtat) vides += ",{}";
    vides += "]}";
    struct Cas {
        std::string corps;
        std::string message;
    };
    // The expected count in the last case comes from the length: the body has 14 bytes besides its
    // windows if each is taken as 3 bytes. The first window lacks a comma, so the real frame of 15
    // bytes counts as 14 here. With two windows the body is 20 bytes, and (20 - 14) / 3 = 2.
    for (const Cas& c : {
             Cas{fenetres(257), "état illisible : fenetres : 257 éléments, 256 au plus\n"},
             Cas{fenetres(5, 3, 65), "état illisible : fenetres[4].onglets : 65 éléments, 64 au plus\n"},
             Cas{vides, "état illisible : fenetres : " + std::to_string((vides.size() - 14) / 3) +
                            " éléments, 256 au plus\n"},
         }) {
        auto r = essai::requete(s.port(), "POST", "/etat", c.corps);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statut, 400);
        EXPECT_EQ(r->corps, c.message);
        EXPECT_EQ(s.app().depot().Lire().etat->Machine, "avant");
    }
    // Exactly at both bounds, which are inclusive.
    auto r = essai::requete(s.port(), "POST", "/etat", fenetres(256, 64));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 204) << r->corps;
    auto etat = s.app().depot().Lire().etat;
    ASSERT_TRUE(etat->Fenetres);
    ASSERT_EQ(etat->Fenetres->size(), 256u);
    EXPECT_EQ(etat->Fenetres->back().Onglets->size(), 64u);
}

TEST(PousseeEtat, WhatNothingReadsIsOnlyCheckedAndTextsAreRepaired) {
    essai::ServeurEssai s;
    s.demarrer();
    struct Cas {
        std::string corps;
        std::string machine;
    };
    // Numbers out of range pass in members that nothing reads, and 1e-400 passes even in "cout",
    // since it is too small and not too large. Lone surrogates and invalid UTF-8 bytes become
    // U+FFFD, while a valid surrogate pair becomes the single four-byte character it encodes.
    for (const Cas& c : {
             Cas{R"({"machine":"a","x":1e400})", "a"},
             Cas{R"({"machine":"b","x":[)" + std::string(100000, '5') + R"(],"y":{"z":-1e400,"t":"\udc00"}})", "b"},
             Cas{R"({"machine":"c","fenetres":[{"projet":"p","cout":1e-400,"x":1e400}]})", "c"},
             Cas{R"({"machine":"\ud800"})", "\xEF\xBF\xBD"},
             Cas{R"({"machine":"\ud83d\ude00 mac"})", "\xF0\x9F\x98\x80 mac"},
             Cas{"{\"machine\":\"mac\xff\"}", "mac\xEF\xBF\xBD"},
         }) {
        auto r = essai::requete(s.port(), "POST", "/etat", c.corps);
        ASSERT_TRUE(r) << c.corps.substr(0, 60);
        EXPECT_EQ(r->statut, 204) << c.corps.substr(0, 60) << " : " << r->corps;
        EXPECT_EQ(vue(s.port())["etat"]["machine"], c.machine) << c.corps.substr(0, 60);
    }
    // A deep body ends inside its value: refused, without harm.
    auto r = essai::requete(s.port(), "POST", "/etat", R"({"x":)" + std::string(1000000, '['));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 400);
    // The message is that of a truncated body, so a million open brackets were read to the end
    // without hitting a depth error.
    EXPECT_EQ(r->corps, "état illisible : fin inattendue du JSON\n");
}

TEST(PousseeEtat, NullReplacesTheStateByTheEmptyRecord) {
    Horloges h;
    essai::ServeurEssai s(h.horloges());
    s.demarrer();
    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat", R"({"machine":"a","fenetres":[]})")->statut, 204);
    *h.monotone += nanoseconds(90s).count();
    // 90 seconds show as 1 min: minutes are rounded down.
    EXPECT_EQ(vue(s.port())["age_etat"], "plus de nouvelles depuis 1 min");
    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat", "null")->statut, 204);
    json v = vue(s.port());
    // The earlier push had an empty list, and now "fenetres" is null: the record was replaced, not
    // merged with the previous one.
    EXPECT_EQ(v["etat"], json::parse(R"({"machine":"","fenetres":null})"));
    EXPECT_EQ(v["age_etat"], "à jour") << "the moment of the push is renewed";
}

TEST(PousseeEtat, KeysInOtherCapitalsAndUnknownKeys) {
    essai::ServeurEssai s;
    s.demarrer();
    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat",
                             R"({"Machine":"m","Fenetres":[{"Projet":"p","tests_rouges":null,"nouveau":[1]}],"x":1})")
                  ->statut,
              204);
    json f = vue(s.port())["etat"]["fenetres"][0];
    EXPECT_EQ(f["projet"], "p");
    // A null member counts as absent, so it is left out of the view instead of being shown as
    // null.
    EXPECT_FALSE(f.contains("tests_rouges"));
    EXPECT_FALSE(f.contains("nouveau"));
}

// The decoding of a push waits for the push thread, not for an I/O thread:
// with that thread held, the push waits while the other routes and the
// streams go on.
TEST(PousseeEtat, IsDecodedOffTheIoThreads) {
    essai::ServeurEssai s;
    s.demarrer();
    essai::Flux flux(s.port());
    ASSERT_TRUE(flux.ouvert());
    // tenu tells the test that the push thread is occupied, and libere lets that thread go on.
    std::latch tenu(1), libere(1);
    boost::asio::post(s.app().poussees().executeur(), [&] {
        tenu.count_down();
        libere.wait();
    });
    // Without this wait, the push could be decoded before the blocking task has started.
    tenu.wait();
    // Sent on a connection kept open, so the answer missing after 300 ms can still be read here
    // once the thread is released.
    essai::Connexion poussee(s.port());
    poussee.envoyer(essai::texteRequete("POST", "/etat", R"({"machine":"tenue"})"));
    EXPECT_FALSE(poussee.lireReponse(300ms)) << "the push waits for its thread";
    auto sante = essai::requete(s.port(), "GET", "/sante");
    ASSERT_TRUE(sante);
    EXPECT_EQ(sante->statut, 200);
    s.app().diffuseur().Signaler();
    // The event reaches the stream while the push thread is still held.
    EXPECT_EQ(flux.suivant(2000ms), std::string(essai::evenementEtat));
    libere.count_down();
    auto r = poussee.lireReponse(2000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 204);
    EXPECT_EQ(s.app().depot().Lire().etat->Machine, "tenue");
}

TEST(Vue, BeforeAnyPushAndAsThePushAges) {
    Horloges h;
    // 2026-12-14 06:05:00 UTC, a Monday.
    *h.murale = duration_cast<nanoseconds>((sys_days{year{2026} / 12 / 14} + 6h + 5min).time_since_epoch()).count();
    // The view gives local time, so the zone is fixed for the expected "06:05" to hold on any
    // computer.
    setenv("TZ", "UTC0", 1);
    tzset();
    essai::ServeurEssai s(h.horloges());
    s.parametres.configuration.decalage = -120;
    s.demarrer();
    json v = vue(s.port());
    EXPECT_EQ(v["age_etat"], "aucune nouvelle du Mac depuis le démarrage");
    EXPECT_EQ(v["etat_frais"], false);
    EXPECT_EQ(v["etat"], json::parse(R"({"machine":"","fenetres":null})"));
    // The offset of -120 set above does not move this time: the view still shows the wall clock as
    // it is.
    EXPECT_EQ(v["heure"], "06:05");
    EXPECT_EQ(v["date"], "lundi 14 décembre");
    EXPECT_EQ(v["version"], "0123456789ab");
    EXPECT_EQ(v["systeme"], json::parse(R"({"cpu":-1,"ram":-1,"recu":-1,"emis":-1,"lien":0})"));
    for (const char* absente : {"phase", "rafraichir", "local", "decalage", "morceau", "meteo", "machines",
                                "favoris", "favoris_erreur", "enceintes", "enceinte_par_defaut"}) {
        EXPECT_FALSE(v.contains(absente)) << absente;
    }
    EXPECT_EQ(v["musique_erreur"], "aucun jeton : poser MUSIC_ASSISTANT_JETON (voir le README)");

    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat", R"({"machine":"mac"})")->statut, 204);
    *h.monotone += nanoseconds(30s).count();
    v = vue(s.port());
    EXPECT_EQ(v["age_etat"], "à jour");
    // 30 seconds after the push, the state still counts as fresh.
    EXPECT_EQ(v["etat_frais"], true);
    *h.monotone += nanoseconds(31s).count();
    v = vue(s.port());
    // Now 30 + 31 = 61 seconds after the push: the state is no longer fresh, and its age is given
    // in whole minutes.
    EXPECT_EQ(v["age_etat"], "plus de nouvelles depuis 1 min");
    EXPECT_EQ(v["etat_frais"], false);
    *h.monotone += nanoseconds(2h + 5min + 40s - 61s).count();
    // The last step takes off the 61 seconds already elapsed, so the age is exactly 2 h 5 min 40
    // s. The seconds are dropped and the minutes padded to two digits.
    EXPECT_EQ(vue(s.port())["age_etat"], "plus de nouvelles depuis 2 h 05");
    // The zone belongs to the whole process, so it is put back for the tests that follow.
    unsetenv("TZ");
    tzset();
}

TEST(Vue, MembersInTheirOrder) {
    essai::ServeurEssai s;
    s.demarrer();
    auto r = essai::requete(s.port(), "GET", "/api/vue");
    ASSERT_TRUE(r);
    // Searches the raw body, because a parsed nlohmann::json sorts its keys and would lose the
    // order being checked.
    auto position = [&](const char* cle) { return r->corps.find(std::string("\"") + cle + "\":"); };
    std::vector<std::size_t> p{position("etat"),  position("age_etat"), position("etat_frais"), position("systeme"),
                               position("heure"), position("date"),     position("version")};
    for (std::size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]) << i;
}

TEST(JetonEtat, WhenSetPushesNeedTheBearerToken) {
    essai::ServeurEssai s;
    s.parametres.configuration.jetonEtat = "s3cret";
    s.demarrer();
    struct Cas {
        std::vector<std::pair<std::string, std::string>> entetes;
        int statut;
    };
    // The token must match whole and follow the Bearer scheme: a missing header, a shorter or
    // longer token, a bare token and another scheme are all refused.
    for (const Cas& c : {Cas{{}, 401}, Cas{{{"Authorization", "Bearer faux"}}, 401},
                         Cas{{{"Authorization", "Bearer s3cre"}}, 401}, Cas{{{"Authorization", "Bearer s3cret2"}}, 401},
                         Cas{{{"Authorization", "s3cret"}}, 401}, Cas{{{"Authorization", "Basic s3cret"}}, 401}}) {
        auto r = essai::requete(s.port(), "POST", "/etat", R"({"machine":"intrus"})", c.entetes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statut, 401);
        EXPECT_EQ(r->corps, "jeton refusé\n");
    }
    // The view itself is read without a token. The empty name shows that none of the refused
    // pushes was stored.
    EXPECT_EQ(vue(s.port())["etat"]["machine"], "");
    auto r = essai::requete(s.port(), "POST", "/etat", R"({"machine":"mac"})", {{"Authorization", "Bearer s3cret"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 204);
    EXPECT_EQ(vue(s.port())["etat"]["machine"], "mac");
}

}  // namespace
