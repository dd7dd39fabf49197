// The weather client against a fake weather service over real HTTP.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "attente.hpp"
#include "client_http.hpp"
#include "fausse_meteo.hpp"
#include "horloge_manuelle.hpp"
#include "meteo/meteo.hpp"
#include "serveur_essai.hpp"
#include "trou_noir.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;
using tabloire::ClientMeteo;

// Checks the weather client's queries, its reuse of readings, its back-off and its messages, first
// through Actuelle and then through a test server's /api/vue. The fixture's manual clock and fake
// service serve both layers: a test scripts an answer, moves the clock, reads again and counts the
// requests that arrived. Deadlines are the exception and are measured in real time with
// steady_clock. The string below is the whole query expected for 50.85,4.35, with coordinates at
// four decimals, and it is compared as text, so the order of its parameters counts.
const std::string requeteBruxelles =
    "latitude=50.8500&longitude=4.3500&current=temperature_2m,apparent_temperature,weather_code,wind_speed_10m,"
    "is_day&daily=temperature_2m_max,temperature_2m_min&forecast_days=1&timezone=auto";

// googletest builds a new fixture for each test, so requests, scripts and clock start afresh.
// Clients and servers local to a test body are destroyed before these members, which they go on
// using until then.
class Meteo : public testing::Test {
protected:
    // A new client at each call: place, last reading and back-off do not pass from one call to the
    // next. Both base addresses are the same fake, so only the path tells a geocoding from a
    // forecast.
    std::unique_ptr<ClientMeteo> client(const std::string& lieu) {
        return std::make_unique<ClientMeteo>(lieu, service.base(), service.base(), h.horloge());
    }
    essai::FausseMeteo service;
    essai::HorlogeManuelle h;
};

// Two numbers split by a comma are used as they are: a single request leaves, to the forecast
// path, and the displayed place is the pair rewritten with ", ".
TEST_F(Meteo, CoordinatesNeedNoGeocoding) {
    auto c = client("50.85,4.35");
    auto m = c->Actuelle();
    ASSERT_TRUE(m.ok()) << m.erreur().texte();
    EXPECT_EQ(m->Lieu, "50.85, 4.35");
    EXPECT_EQ(m->Temperature, 8);
    EXPECT_EQ(m->Ressenti, 6);
    EXPECT_EQ(m->Vent, 12.5);
    EXPECT_EQ(m->Code, 3);
    EXPECT_TRUE(m->Jour);
    EXPECT_EQ(m->Max, 12);
    EXPECT_EQ(m->Min, 5);
    EXPECT_EQ(m->Age, 0ns);
    auto r = service.requetes();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].chemin, "/v1/forecast");
    EXPECT_EQ(r[0].requete, requeteBruxelles);
    EXPECT_EQ(r[0].entetes, std::vector<std::string>{"host"}) << "no header of curl's own, Accept included";
    // An optional third field is the name to display; the blanks around the three fields are
    // dropped.
    EXPECT_EQ(client(" 50.85 , 4.35 , Bruxelles ")->Actuelle()->Lieu, "Bruxelles");
}

// A name costs two requests the first time, the search then the forecast, and only the forecast
// afterwards.
TEST_F(Meteo, APlaceNameIsGeocodedOnce) {
    service.lieux(json::array({{{"name", "Le Havre"}, {"latitude", 49.49379}, {"longitude", 0.10767}, {"id", 3003796}}}));
    auto c = client("Le Havre");
    auto m = c->Actuelle();
    ASSERT_TRUE(m.ok()) << m.erreur().texte();
    EXPECT_EQ(m->Lieu, "Le Havre");
    auto r = service.requetes();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].chemin, "/v1/search");
    EXPECT_EQ(r[0].requete, "count=1&language=fr&name=Le+Havre");
    // Coordinates are rounded to four decimals: 49.49379 gives 49.4938 and 0.10767 gives 0.1077.
    EXPECT_TRUE(r[1].requete.starts_with("latitude=49.4938&longitude=0.1077&")) << r[1].requete;
    // 20 minutes is past the 15 of freshness, so the next call must fetch a forecast again; that
    // is what makes the unchanged search count meaningful.
    h.avancer(20min);
    ASSERT_TRUE(c->Actuelle().ok());
    EXPECT_EQ(service.nombre("/v1/search"), 1) << "the place is kept for the process's life";
    EXPECT_EQ(service.nombre("/v1/forecast"), 2);
}

// Four comma-separated numbers are no coordinate pair, so the whole text goes to the search as a
// name, its commas left unencoded.
TEST_F(Meteo, NotACoordinatePairIsGeocoded) {
    service.lieux(json::array({{{"name", "X"}, {"latitude", 1}, {"longitude", 2}}}));
    ASSERT_TRUE(client("1,2,3,4")->Actuelle().ok());
    EXPECT_EQ(service.requetes()[0].requete, "count=1&language=fr&name=1,2,3,4");
}

TEST_F(Meteo, PlaceFaults) {
    // A place made only of blanks fails before any request is sent.
    EXPECT_EQ(client("  \t ")->Actuelle().erreur().texte(), "aucun lieu : poser METEO");
    EXPECT_TRUE(service.requetes().empty());
    auto c = client("Nulle Part");
    EXPECT_EQ(c->Actuelle().erreur().texte(), "lieu introuvable : \"Nulle Part\"");
    // A failed geocoding is tried again a minute later, not at every view.
    service.lieux(json::array({{{"name", "Nulle Part"}, {"latitude", 1}, {"longitude", 2}}}));
    // Still the first error although the fake now knows the place: no time has passed on the
    // manual clock, so the search is not repeated.
    EXPECT_EQ(c->Actuelle().erreur().texte(), "lieu introuvable : \"Nulle Part\"");
    EXPECT_EQ(service.nombre("/v1/search"), 1);
    // Exactly one minute is enough for the second search.
    h.avancer(1min);
    EXPECT_TRUE(c->Actuelle().ok());
    EXPECT_EQ(service.nombre("/v1/search"), 2);
}

// On the manual clock: fetched at 0, reused at 10 min, fetched again at 20 min. The refresh at 2 h
// 20 fails and the reading of 2 hours before is still served; at 3 h 21 it is 3 h 01 old, past the
// limit, and the error comes out instead.
TEST_F(Meteo, FifteenMinutesFreshThreeHoursStale) {
    auto c = client("50.85,4.35");
    ASSERT_TRUE(c->Actuelle().ok());
    h.avancer(10min);
    auto m = c->Actuelle();
    EXPECT_EQ(m->Age, 10min);
    EXPECT_EQ(service.nombre("/v1/forecast"), 1);
    h.avancer(10min);
    // Set before the call that refreshes; the third argument becomes is_day, hence the night
    // expected below.
    service.prevision(essai::prevision(20, 0, 0));
    m = c->Actuelle();
    EXPECT_EQ(service.nombre("/v1/forecast"), 2);
    EXPECT_EQ(m->Temperature, 20);
    EXPECT_EQ(m->Age, 0ns);
    EXPECT_FALSE(m->Jour);
    service.script("/v1/forecast", 500, "panne");
    h.avancer(2h);
    m = c->Actuelle();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Age, 2h);
    EXPECT_EQ(m->Temperature, 20);
    h.avancer(1h + 1min);
    // The error is that of the fetch itself, with the full address asked and the status line, not
    // a message about the reading's age.
    auto e = c->Actuelle();
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.erreur().texte(), service.base() + "/v1/forecast?" + requeteBruxelles +
                                      " a répondu 500 Internal Server Error");
}

TEST_F(Meteo, ServiceFaults) {
    struct Cas {
        int statut;
        std::string corps;
        std::string texte;  // empty: only checks that it fails
    };
    // A 200 is not enough for success: an error object, a body that is not JSON, an empty one and
    // a text where a number belongs all fail. The parser's own wording is left open, so those
    // cases have no text.
    std::vector<Cas> table{
        {200, R"({"error":true,"reason":"Latitude must be in range"})", "open-meteo : Latitude must be in range"},
        {200, "pas du json", ""},
        {200, "", "fin inattendue du JSON"},
        {200, R"({"current":{"temperature_2m":"chaud"}})", "current.temperature_2m : un nombre attendu, pas un texte"},
        {200, "{\"a\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}", ""},
        {404, "", ""},
    };
    // A new client for each case, as a kept one would hold back its next request after the first
    // failure.
    for (const auto& c : table) {
        service.script("/v1/forecast", c.statut, c.corps);
        auto m = client("50.85,4.35")->Actuelle();
        // Cut to 40 characters so that the 2 MiB body does not fill the test's output.
        ASSERT_FALSE(m.ok()) << c.corps.substr(0, 40);
        if (!c.texte.empty()) {
            EXPECT_EQ(m.erreur().texte(), c.texte);
        }
    }
}

// Faults count only where the client reads. Numbers beyond a double's range (1e400) or a lone
// surrogate in an unused member are ignored, while the same 1e400 in temperature_2m is an error
// that quotes the number as written.
TEST_F(Meteo, AnswersWithMembersNothingReadsOrBrokenTexts) {
    struct Cas {
        std::string corps;
        std::string erreur;  // empty: read, 8 °C
    };
    // The raw tab is octet 26 counting from 1: {"error":true, takes 14, "reason": brings it to 23,
    // then the quote is 24 and the letter a is 25. JSON wants such control characters escaped.
    for (const Cas& c : {
             Cas{R"({"current":{"temperature_2m":8,"apparent_temperature":6,"weather_code":3,"x":1e400},)"
                 R"("daily":{"y":[-1e400,)" +
                     std::string(100000, '4') + R"(]},"generationtime_ms":1e-400,"timezone":"\ud800"})",
                 ""},
             Cas{"{\"error\":true,\"reason\":\"a\tb\"}", R"(JSON invalide à l'octet 26 : "\t" inattendu)"},
             Cas{R"({"current":{"weather_code":99999999999999999999}})",
                 "current.weather_code : le nombre 99999999999999999999 est hors des bornes permises"},
             Cas{R"({"current":{"temperature_2m":1e400}})",
                 "current.temperature_2m : le nombre 1e400 est hors des bornes permises"},
         }) {
        service.script("/v1/forecast", 200, c.corps);
        auto m = client("50.85,4.35")->Actuelle();
        if (c.erreur.empty()) {
            ASSERT_TRUE(m.ok()) << m.erreur().texte();
            EXPECT_EQ(m->Temperature, 8);
        } else {
            ASSERT_FALSE(m.ok()) << c.corps;
            EXPECT_EQ(m.erreur().texte(), c.erreur);
        }
    }
    // A script stays until it is removed; without this the last faulty forecast would fail the
    // geocoding case that follows.
    service.retirerScript("/v1/forecast");
    service.script("/v1/search", 200,
                   R"({"results":[{"name":"Li\u00e8ge \ud800","latitude":50.63,"longitude":5.57,"x":1e400}]})");
    auto m = client("Liège")->Actuelle();
    ASSERT_TRUE(m.ok()) << m.erreur().texte();
    EXPECT_EQ(m->Lieu, "Liège \xEF\xBF\xBD");
}

// Empty daily lists give 0 for both extremes instead of failing the reading, and only an is_day of
// 1 is day.
TEST_F(Meteo, EmptyDailyListsAndOtherDayFlags) {
    json p = essai::prevision(3, 61, 2);
    p["daily"] = {{"temperature_2m_max", json::array()}, {"temperature_2m_min", json::array()}};
    service.prevision(p);
    auto m = client("50.85,4.35")->Actuelle();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Min, 0);
    EXPECT_EQ(m->Max, 0);
    EXPECT_FALSE(m->Jour) << "is_day 2 is not day";
}

// The answer would come after 8 s, so a return before 7.5 s proves that the client gave up by
// itself. The lower bound sits 100 ms under the 6 s deadline to allow for timer slack.
TEST_F(Meteo, ASlowServiceIsGivenUpAfterSixSeconds) {
    service.script("/v1/forecast", 200, "{}", 8000ms);
    auto debut = steady_clock::now();
    auto m = client("50.85,4.35")->Actuelle();
    auto duree = steady_clock::now() - debut;
    ASSERT_FALSE(m.ok());
    EXPECT_GE(duree, 5900ms);
    EXPECT_LT(duree, 7500ms);
}

TEST_F(Meteo, TheViewSaysTheAgeOnlyAboveFifteenMinutes) {
    essai::ServeurEssai s;
    s.parametres.configuration.meteo = "50.85,4.35";
    s.parametres.configuration.meteoPrevisions = service.base();
    s.parametres.configuration.meteoGeocodage = service.base();
    // The server takes the test's clock, so the ages below follow h.avancer; parameters are set
    // before demarrer.
    s.parametres.horloges.murale = h.horloge();
    s.demarrer();
    auto vue = [&] { return json::parse(essai::requete(s.port(), "GET", "/api/vue")->corps); };
    // The first reading is fetched in the background from the start.
    json v;
    // Polled because a view does not wait for the first fetch and may come before it lands.
    ASSERT_TRUE(essai::attendre([&] {
        v = vue();
        return v.contains("meteo");
    }));
    EXPECT_EQ(v["meteo"], json::parse(R"({"lieu":"50.85, 4.35","temperature":8,"ressenti":6,"vent":12.5,"code":3,
                                          "jour":true,"min":5,"max":12})"));
    EXPECT_FALSE(v.contains("meteo_age"));
    // From here refreshes fail, so the first reading is kept and grows old instead of being
    // replaced.
    service.script("/v1/forecast", 503, "");
    h.avancer(15min);
    v = vue();
    EXPECT_FALSE(v.contains("meteo_age")) << "exactly 15 minutes";
    h.avancer(1min);
    v = vue();
    EXPECT_EQ(v["meteo_age"], "relevé il y a 16 min");
    // The reading is now 3 h 16 old, past the three hours, so the weather and its age both leave
    // the view.
    h.avancer(3h);
    v = vue();
    EXPECT_FALSE(v.contains("meteo")) << "an error shows no weather";
    EXPECT_FALSE(v.contains("meteo_age"));
}

}  // namespace

namespace {

// Accents, and what would end the value or the query, are encoded.
TEST_F(Meteo, ANameWithAccentsOrQuerySignsReachesTheGeocoderWhole) {
    service.lieux(json::array({{{"name", "Liège"}, {"latitude", 50.63}, {"longitude", 5.57}}}));
    auto m = client("Liège")->Actuelle();
    ASSERT_TRUE(m.ok()) << m.erreur().texte();
    EXPECT_EQ(m->Lieu, "Liège");
    // The è is sent as its two UTF-8 bytes, C3 and A8.
    EXPECT_EQ(service.requetes()[0].requete, "count=1&language=fr&name=Li%C3%A8ge");
    ASSERT_TRUE(client("Bois & Co #2 a=b+c")->Actuelle().ok());
    auto r = service.requetes();
    ASSERT_EQ(r.size(), 4u);
    // Each client sends a search then a forecast, so the second client's search is at index 2. A
    // space becomes +, which is why a real + has to be sent as %2B.
    EXPECT_EQ(r[2].chemin, "/v1/search");
    EXPECT_EQ(r[2].requete, "count=1&language=fr&name=Bois+%26+Co+%232+a%3Db%2Bc");
}

}  // namespace

namespace {

// A service that refuses for ever, or a place it does not know, is asked a
// few times an hour, not at every view, and the journal says why once.
TEST_F(Meteo, AnHourOfRefusalsCostsAFewRequestsAndTheReasonOnce) {
    struct Cas {
        std::string lieu;
        std::string chemin;  // the one asked
        std::string premiereLigne;
    };
    const std::string raison = "Latitude must be in range of -90 to 90°. Given: 91.0.";
    for (const Cas& c : {Cas{"91,4.35", "/v1/forecast", "a répondu 400 Bad Request : " + raison},
                         Cas{"Nulle Part", "/v1/search", "météo : lieu introuvable : \"Nulle Part\""}}) {
        // A fake for each case, so its request count starts at zero. The clock carries on from the
        // previous case, which does no harm as delays are counted from the client's own attempts.
        essai::FausseMeteo refus;
        refus.script("/v1/forecast", 400, json{{"error", true}, {"reason", raison}}.dump());
        // Declared before the client, whose journal callback holds a reference to it and so must
        // not outlive it.
        std::vector<std::string> lignes;
        ClientMeteo m(c.lieu, refus.base(), refus.base(), h.horloge(),
                      {{}, {}, [&lignes](const std::string& l) { lignes.push_back(l); }});
        // The bound is inclusive so that the attempt at 3600 s takes place. The waits between
        // attempts double, 1, 2, 4 and 8 minutes, then stay at 15.
        for (int i = 0; i <= 1800; ++i) {  // a view every 2 s for an hour
            EXPECT_FALSE(m.Actuelle().ok());
            h.avancer(2s);
        }
        // At 0, 1, 3, 7, 15, 30, 45 and 60 min.
        EXPECT_EQ(refus.nombre(c.chemin), 8) << c.lieu;
        ASSERT_FALSE(lignes.empty()) << c.lieu;
        EXPECT_NE(lignes[0].find(c.premiereLigne), std::string::npos) << lignes[0];
        EXPECT_TRUE(lignes[0].starts_with("météo : ")) << lignes[0];
        EXPECT_EQ(lignes.size(), 2u) << "and a reminder an hour on";
        if (lignes.size() > 1) {
            EXPECT_NE(lignes[1].find("(toujours, 8 échecs depuis 1h0m0s)"), std::string::npos) << lignes[1];
        }
        // Back to normal at the first success.
        refus.retirerScript("/v1/forecast");
        refus.lieux(json::array({{{"name", "Nulle Part"}, {"latitude", 1}, {"longitude", 2}}}));
        // The loop left the clock at 3602 s, so this gives 4502 s, just past the next attempt due
        // at 4500 s. The outage is thus 1 h 15 min and 2 s; the check below stops at the minutes.
        h.avancer(15min);
        EXPECT_TRUE(m.Actuelle().ok());
        EXPECT_TRUE(lignes.back().starts_with("météo : répond de nouveau, après 8 échecs en 1h15m")) << lignes.back();
    }
}

// The service writes null for what its model lacks: not a reading.
TEST_F(Meteo, ANullReadingKeepsThePreviousOneWithItsAge) {
    auto c = client("50.85,4.35");
    ASSERT_TRUE(c->Actuelle().ok());
    json p = essai::prevision(20, 0, 1);
    // Assigning nullptr writes a JSON null, which must count as a failed refresh and not as 0
    // degrees.
    p["current"]["temperature_2m"] = nullptr;
    service.prevision(p);
    h.avancer(20min);
    auto m = c->Actuelle();
    ASSERT_TRUE(m.ok()) << m.erreur().texte();
    EXPECT_EQ(m->Temperature, 8);
    EXPECT_EQ(m->Age, 20min);
    // The second request did leave: the old reading is served because the new one was rejected,
    // not because it was still fresh.
    EXPECT_EQ(service.nombre("/v1/forecast"), 2);
}

// A service that accepts and never answers (a cut line) holds no view: the
// views go on without the weather, and the pages are woken when it lands.
TEST_F(Meteo, AServiceThatHangsHoldsNoView) {
    service.script("/v1/forecast", 200, essai::prevision(8, 3, 1).dump(), 2500ms);
    essai::ServeurEssai s;
    s.parametres.configuration.meteo = "50.85,4.35";
    s.parametres.configuration.meteoPrevisions = service.base();
    s.parametres.configuration.meteoGeocodage = service.base();
    s.demarrer();
    // Waits until the fetch is held by the service, so that the views below are asked for during
    // the hang.
    ASSERT_TRUE(essai::attendre([&] { return service.nombre("/v1/forecast") == 1; }));
    const auto reveils = s.reveils();
    std::vector<std::optional<essai::Reponse>> reponses(4);
    {
        // The threads are joined at the end of this block, before the answers are read. Each
        // writes to its own element of a vector already at full size. Their 1 s limit is shorter
        // than the 2.5 s answer, so a view that waited would come back empty.
        std::vector<std::jthread> ecrans;
        for (auto& r : reponses) {
            ecrans.emplace_back([&r, &s] { r = essai::requete(s.port(), "GET", "/api/vue", {}, {}, 1000ms); });
        }
    }
    for (const auto& r : reponses) {
        ASSERT_TRUE(r) << "a view waited for the weather";
        EXPECT_FALSE(json::parse(r->corps).contains("meteo"));
    }
    EXPECT_EQ(service.nombre("/v1/forecast"), 1) << "one fetch for every view";
    ASSERT_TRUE(essai::attendre([&] { return s.reveils() > reveils; }, 5000ms));
    EXPECT_EQ(json::parse(essai::requete(s.port(), "GET", "/api/vue")->corps)["meteo"]["temperature"], 8);
}

// The server's views share the client's back-off: a burst costs nothing more.
TEST_F(Meteo, ABurstOfViewsDuringARefusalAsksNothingMore) {
    service.script("/v1/forecast", 400, R"({"error":true,"reason":"Latitude must be in range"})");
    essai::ServeurEssai s;
    s.parametres.configuration.meteo = "50.85,4.35";
    s.parametres.configuration.meteoPrevisions = service.base();
    s.parametres.configuration.meteoGeocodage = service.base();
    s.demarrer();
    // The burst starts only once the refusal is in the journal; before that, views would meet the
    // first fetch and not the back-off.
    ASSERT_TRUE(s.attendreLigne("Latitude must be in range"));
    for (int i = 0; i < 40; ++i) ASSERT_EQ(essai::requete(s.port(), "GET", "/api/vue")->statut, 200);
    EXPECT_EQ(service.nombre("/v1/forecast"), 1);
    EXPECT_EQ(s.compterLignes("Latitude must be in range"), 1u);
}

// A server stopped while its weather fetch waits on a service that never
// answers is not held by it until the fetch's 6 s deadline.
TEST_F(Meteo, AStopDoesNotWaitOutAHungFetch) {
    essai::TrouNoir trou;
    auto s = std::make_unique<essai::ServeurEssai>();
    s->parametres.configuration.meteo = "50.85,4.35";
    s->parametres.configuration.meteoPrevisions = trou.base();
    s->parametres.configuration.meteoGeocodage = trou.base();
    s->demarrer();
    // Stopping before the connection is accepted would not test a fetch in progress.
    ASSERT_TRUE(essai::attendre([&] { return trou.acceptees() == 1; }));
    const auto t0 = steady_clock::now();
    // Destroying the server is the stop being timed; 4 s is well short of the 6 s it would take to
    // wait for the deadline.
    s.reset();
    EXPECT_LT(steady_clock::now() - t0, 4s);
}

}  // namespace
