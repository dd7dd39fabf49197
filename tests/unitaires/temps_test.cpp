/*
 * Checks the French texts for durations, dates, times and the age of the last state, and the
 * clock's position within the hour. Instants are built in UTC and passed to the functions while a
 * FuseauHoraire sets the process's time zone, so the expected local results don't depend on the
 * machine.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ecran/temps.hpp"
#include "ecran/vue.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A time zone for the duration of a test, written as a POSIX rule so that no
// zone file is needed.
struct FuseauHoraire {
    explicit FuseauHoraire(const char* tz) {
        // Copied into a string, because the pointer from getenv may no longer be valid after
        // setenv.
        if (const char* v = std::getenv("TZ")) ancien_ = v;
        setenv("TZ", tz, 1);
        // The C library keeps its own zone data; tzset makes it read the changed variable, here
        // and again in the destructor.
        tzset();
    }
    ~FuseauHoraire() {
        if (ancien_) {
            setenv("TZ", ancien_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // Empty when TZ was not set, which the destructor restores by removing the variable rather
    // than leaving it blank.
    std::optional<std::string> ancien_;
};

system_clock::time_point utc(int annee, unsigned mois, unsigned jour, int h, int m, int s) {
    return sys_days{year{annee} / month{mois} / day{jour}} + hours{h} + minutes{m} + seconds{s};
}

TEST(Duree, Table) {
    struct Cas {
        nanoseconds d;
        const char* texte;
    };
    // Durations are cut, not rounded: 119 s is still 1 min. Negative ones count as less than a
    // minute, minutes take two digits after an hour, and hours go on past 24 without turning into
    // days.
    for (Cas c : {Cas{59900ms, "moins d'une minute"}, Cas{-5s, "moins d'une minute"}, Cas{0s, "moins d'une minute"},
                  Cas{60s, "1 min"}, Cas{119s, "1 min"}, Cas{3599s, "59 min"}, Cas{3600s, "1 h 00"},
                  Cas{2h + 5min, "2 h 05"}, Cas{2h + 5min + 40s, "2 h 05"}, Cas{27h + 59min, "27 h 59"},
                  Cas{100h, "100 h 00"}}) {
        EXPECT_EQ(tabloire::duree(c.d), c.texte) << c.d.count();
    }
}

TEST(DateLongue, InTheLocalTimeZone) {
    // POSIX offsets have the opposite sign to the usual one: CET-1 is one hour ahead of UTC, with
    // summer time from the last Sunday of March to the last of October.
    FuseauHoraire tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(tabloire::dateLongue(utc(2026, 12, 14, 12, 0, 0)), "lundi 14 décembre");
    EXPECT_EQ(tabloire::dateLongue(utc(2026, 3, 1, 9, 0, 0)), "dimanche 1 mars");
    EXPECT_EQ(tabloire::dateLongue(utc(2026, 8, 15, 9, 0, 0)), "samedi 15 août");
    // 23:30 UTC on Monday 14 December is already Tuesday in Brussels.
    EXPECT_EQ(tabloire::dateLongue(utc(2026, 12, 14, 23, 30, 0)), "mardi 15 décembre");
    EXPECT_EQ(tabloire::heureDuJour(utc(2026, 12, 14, 6, 5, 59)), "07:05");
    // Summer time adds two hours, so 22:00 UTC is midnight; the winter case above adds one.
    EXPECT_EQ(tabloire::heureDuJour(utc(2026, 7, 14, 22, 0, 0)), "00:00");
}

TEST(PhaseHorloge, CountsFromTheUtcHourWhateverTheZone) {
    for (const char* tz : {"UTC0", "IST-5:30", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        FuseauHoraire f(tz);
        // 34 × 60 + 56 = 2096 seconds. With the half-hour zone, local time is 18:04:56, which
        // would give 296 if the local hour were used.
        EXPECT_EQ(tabloire::phaseHorloge(utc(2026, 12, 15, 12, 34, 56)), 2096) << tz;
        EXPECT_EQ(tabloire::phaseHorloge(utc(2026, 12, 15, 12, 0, 0) + 999ms), 0) << tz;
        EXPECT_EQ(tabloire::phaseHorloge(utc(2026, 12, 15, 12, 59, 59)), 3599) << tz;
    }
}

TEST(AgeEtat, Texts) {
    // A negative age stands for no state received yet.
    EXPECT_EQ(tabloire::texteAgeEtat(-1ns, false), "aucune nouvelle du Mac depuis le démarrage");
    EXPECT_EQ(tabloire::texteAgeEtat(30s, true), "à jour");
    EXPECT_EQ(tabloire::texteAgeEtat(61s, false), "plus de nouvelles depuis 1 min");
    EXPECT_EQ(tabloire::texteAgeEtat(2h + 5min + 40s, false), "plus de nouvelles depuis 2 h 05");
}

}  // namespace
