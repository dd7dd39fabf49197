#pragma once
// What the fuzz targets share: the failure that stops the run with its reason,
// the UTF-8 check of the texts they present, and the round trip of a record
// through its JSON.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plateforme/json/ecriture.hpp"
#include "plateforme/json/lecture.hpp"
#include "plateforme/texte.hpp"

namespace fuzz {

[[noreturn]] inline void faute(std::string_view quoi, std::string_view detail = {}) {
    std::fprintf(stderr, "%.*s : %.*s\n", static_cast<int>(quoi.size()), quoi.data(),
                 static_cast<int>(std::min<std::size_t>(detail.size(), 600)), detail.data());
    std::abort();
}

inline bool utf8Valide(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (tabloire::plateforme::lireCaractere(s, i) < 0) return false;
    }
    return true;
}

inline void texte(std::string_view t) {
    if (!utf8Valide(t)) faute("texte qui n'est pas de l'UTF-8", t);
}

// What is written reads back, and writes again as the same text.
template <class T>
void relire(const T& v) {
    const std::string une = tabloire::plateforme::json::versJSON(v);
    T relu;
    if (auto e = tabloire::plateforme::json::decoder(une, relu)) faute("écrit illisible", une);
    if (tabloire::plateforme::json::versJSON(relu) != une) faute("écrit qui change à la relecture", une);
}

}  // namespace fuzz
