/*
 * Keeps a flag per key and a count of the flags set; a refused prendre changes neither.
 */
#include "agent/admission.hpp"

#include <fmt/format.h>

namespace tabloire::agent {

Admission::Admission(std::size_t touches, std::size_t maximum) : enCours_(touches, false), maximum_(maximum) {}

std::optional<std::string> Admission::prendre(std::size_t touche) {
    if (enCours_[touche]) return "déjà en cours : un appui à la fois";
    if (enVol_ >= maximum_) return fmt::format("trop de commandes en cours ({} au plus)", maximum_);
    enCours_[touche] = true;
    enVol_ += 1;
    return std::nullopt;
}

void Admission::rendre(std::size_t touche) {
    // A key that holds no run is left alone, so enVol_ cannot wrap below zero.
    if (!enCours_[touche]) return;
    enCours_[touche] = false;
    enVol_ -= 1;
}

}  // namespace tabloire::agent
