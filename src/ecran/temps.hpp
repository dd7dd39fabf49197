#pragma once
// The texts of time that the view and the page show.

#include <chrono>
#include <cstdint>
#include <string>

namespace tabloire {

// "lundi 14 décembre", in the local time zone.
std::string dateLongue(std::chrono::system_clock::time_point t);

// "07:05", in the local time zone.
std::string heureDuJour(std::chrono::system_clock::time_point t);

// "moins d'une minute", "%d min", "%d h %02d".
std::string duree(std::chrono::nanoseconds d);

// Seconds since the start of the current UTC hour, 0 to 3599.
std::int64_t phaseHorloge(std::chrono::system_clock::time_point t);

}  // namespace tabloire
