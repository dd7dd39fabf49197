#pragma once
// Clocks of the long-lived objects, replaceable in tests.

#include <chrono>
#include <functional>

namespace tabloire::plateforme {

// Wall clock: instants that are shown or compared with other machines' times.
using HorlogeMurale = std::function<std::chrono::system_clock::time_point()>;
// Monotonic clock: ages, which a change of the wall-clock time must not alter.
using HorlogeMonotone = std::function<std::chrono::steady_clock::time_point()>;

inline HorlogeMurale horlogeMuraleSysteme() {
    return [] { return std::chrono::system_clock::now(); };
}
inline HorlogeMonotone horlogeMonotoneSysteme() {
    return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace tabloire::plateforme
