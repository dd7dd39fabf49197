// The retries of a failing service and what the journal says of it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plateforme/panne.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using tabloire::plateforme::Panne;
using tabloire::plateforme::Relance;

// A fixed origin, with every step given as an offset from it, so the tests do not depend on the
// real clock or wait for anything.
const system_clock::time_point debutPanne{1'800'000'000s};

TEST(Relance, DoublesUpToItsCeilingAndStartsOverAfterASuccess) {
    Relance r(1min, 15min);
    EXPECT_TRUE(r.permise(debutPanne)) << "nothing failed yet";
    struct PasRelance {
        seconds quand;  // since the origin
        enum { echec, succes, essai } quoi;
        bool permise = false;  // for `essai`
        minutes attente{0};  // after `echec`
    };
    // Each failure doubles the wait, counted from that failure: one at 60s waits 2min, so 179s is
    // refused and 180s let through, the limit included. After 8min the next would be 16min and is
    // held at 15min. A success brings the wait back to 1min.
    const std::vector<PasRelance> table{
        {0s, PasRelance::echec, false, 1min},
        {59s, PasRelance::essai, false},
        {60s, PasRelance::essai, true},
        {60s, PasRelance::echec, false, 2min},
        {179s, PasRelance::essai, false},
        {180s, PasRelance::essai, true},
        {180s, PasRelance::echec, false, 4min},
        {420s, PasRelance::echec, false, 8min},
        {900s, PasRelance::echec, false, 15min},
        {1800s, PasRelance::echec, false, 15min},
        {2699s, PasRelance::essai, false},
        {2700s, PasRelance::essai, true},
        // A clock set back before the last failure lets the next attempt go.
        {1000s, PasRelance::essai, true},
        {2700s, PasRelance::succes},
        {2700s, PasRelance::essai, true},
        {2700s, PasRelance::echec, false, 1min},
    };
    // One object goes through all the rows, so each depends on those before it and their order
    // matters.
    for (const PasRelance& p : table) {
        const auto t = debutPanne + p.quand;
        switch (p.quoi) {
            case PasRelance::echec:
                r.echec(t);
                EXPECT_EQ(r.attente(), p.attente) << p.quand.count();
                break;
            case PasRelance::succes: r.succes(); break;
            case PasRelance::essai: EXPECT_EQ(r.permise(t), p.permise) << p.quand.count(); break;
        }
    }
}

TEST(Panne, TheFirstFailureOfEachKindThenAnHourlyReminderThenOneLineBack) {
    Panne p("météo");
    struct PasPanne {
        minutes quand;
        std::string genre;  // empty: a success
        std::optional<std::string> ligne;
    };
    // The reminder at 61min comes an hour after the line at 1min and counts the failures at 1, 2,
    // 30, 60 and 61min. A change of cause restarts neither the count nor the duration: the success
    // at 70min reports 5 + 1 + 1 = 7 failures over the 69 minutes since the first.
    const std::vector<PasPanne> table{
        {0min, "", std::nullopt},  // a success with nothing failed says nothing
        {1min, "400", "météo : refusé (400) : Latitude must be in range"},
        {2min, "400", std::nullopt},
        {30min, "400", std::nullopt},
        {60min, "400", std::nullopt},
        {61min, "400", "météo : refusé (400) : Latitude must be in range (toujours, 5 échecs depuis 1h0m0s)"},
        {62min, "délai", "météo : délai"},  // another cause is written at once
        {63min, "400", "météo : refusé (400) : Latitude must be in range"},
        {70min, "", "météo : répond de nouveau, après 7 échecs en 1h9m0s"},
        {71min, "", std::nullopt},
        {72min, "400", "météo : refusé (400) : Latitude must be in range"},
        {73min, "", "météo : répond de nouveau, après 1 échec en 1m0s"},
    };
    for (const PasPanne& pas : table) {
        const auto t = debutPanne + pas.quand;
        std::optional<std::string> ligne;
        if (pas.genre.empty()) {
            ligne = p.succes(t);
        } else {
            // The kind is passed apart from the text, which is what goes into the line.
            ligne = p.echec(pas.genre, pas.genre == "400" ? "refusé (400) : Latitude must be in range" : "délai", t);
        }
        EXPECT_EQ(ligne, pas.ligne) << pas.quand.count();
    }
}

TEST(Panne, TheServicesWordsStayOnOneLine) {
    Panne p("music assistant");
    // A line break in the service's message could pass for a new journal entry, so it is written
    // as a backslash and an n. Other control characters become hexadecimal escapes, and a byte
    // that is not valid UTF-8 becomes the replacement character U+FFFD.
    EXPECT_EQ(p.echec("a", "boum\n2027/01/01 00:00:00 faux\r\x01\xff", debutPanne),
              "music assistant : boum\\n2027/01/01 00:00:00 faux\\x0d\\x01\xEF\xBF\xBD");
}

}  // namespace
