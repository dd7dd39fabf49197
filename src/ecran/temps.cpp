/*
 * Turns instants and durations into the French texts on display, and an instant into its position
 * within the hour. Dates and times of day pass through `local`, so they follow the process's time
 * zone; the phase is computed from the epoch count alone.
 */
#include "ecran/temps.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tabloire {

namespace {

// Indexed by tm_wday, where 0 is Sunday, so the order matters.
constexpr const char* jours[] = {"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"};
constexpr const char* mois[] = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                                "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};

std::tm local(std::chrono::system_clock::time_point t) {
    std::time_t secondes = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secondes, &tm);
    return tm;
}

}  // namespace

std::string dateLongue(std::chrono::system_clock::time_point t) {
    std::tm tm = local(t);
    return fmt::format("{} {} {}", jours[tm.tm_wday], tm.tm_mday, mois[tm.tm_mon]);
}

std::string heureDuJour(std::chrono::system_clock::time_point t) {
    std::tm tm = local(t);
    return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
}

std::string duree(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    if (d < minutes(1)) return "moins d'une minute";
    if (d < hours(1)) return fmt::format("{} min", duration_cast<minutes>(d).count());
    auto h = duration_cast<hours>(d).count();
    // Whole minutes, less the full hours: 7384 s gives 2 h and 123 min, 123 % 60 = 3, hence "2 h
    // 03".
    auto m = duration_cast<minutes>(d).count() % 60;
    return fmt::format("{} h {:02d}", h, m);
}

std::int64_t phaseHorloge(std::chrono::system_clock::time_point t) {
    auto secondes = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    auto phase = secondes % 3600;
    // The remainder is negative before 1970: -1 becomes 3599.
    return phase < 0 ? phase + 3600 : phase;
}

}  // namespace tabloire
