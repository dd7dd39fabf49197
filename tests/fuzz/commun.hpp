#pragma once
// What the fuzz targets share: the failure that stops the run with its reason,
// and the UTF-8 check of the texts they present.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "plateforme/texte.hpp"

namespace fuzz {

[[noreturn]] inline void faute(std::string_view quoi, std::string_view detail = {}) {
    std::fprintf(stderr, "%.*s : %.*s\n", static_cast<int>(quoi.size()), quoi.data(),
                 static_cast<int>(std::min<std::size_t>(detail.size(), 600)), detail.data());
    std::abort();
}

inline bool utf8Valide(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (plateforme::lireCaractere(s, i) < 0) return false;
    }
    return true;
}

}  // namespace fuzz
