#pragma once
// The host's processor, memory and network figures as the view carries them.

#include <cstdint>
#include <tuple>

#include "plateforme/json.hpp"

namespace tabloire {

struct Systeme {
    std::int64_t CPU = -1;  // percent, -1 when unknown
    std::int64_t RAM = -1;  // percent, -1 when unknown
    double Recu = -1;       // bytes per second, -1 when unknown
    double Emis = -1;       // bytes per second, -1 when unknown
    double Lien = 0;        // bytes per second of the fastest link, 0 when unknown
};

constexpr auto champsJSON(const Systeme*) {
    using namespace plateforme::json;
    return std::tuple{champ("cpu", &Systeme::CPU), champ("ram", &Systeme::RAM), champ("recu", &Systeme::Recu),
                      champ("emis", &Systeme::Emis), champ("lien", &Systeme::Lien)};
}

// The figures of a computer about which nothing is known.
inline constexpr Systeme systemeInconnu{-1, -1, -1, -1, 0};

}  // namespace tabloire
