/*
 * Keeps one shared count of the runs in flight, which each Place points to as well. Taking a run
 * marks its key and adds one; giving it back undoes both.
 */
#include "agent/admission.hpp"

#include <utility>

#include <fmt/format.h>

namespace tabloire::agent {

Admission::Admission(std::size_t touches, std::size_t maximum)
    : compte_(std::make_shared<Compte>(Compte{std::vector<bool>(touches, false), maximum, 0})) {}

Admission::Place::Place(Place&& autre) noexcept
    : compte_(std::exchange(autre.compte_, nullptr)), touche_(autre.touche_) {}

Admission::Place& Admission::Place::operator=(Place&& autre) noexcept {
    if (this != &autre) {
        // The run held so far goes back first, otherwise its key would stay marked and enVol would
        // never come down.
        rendre();
        compte_ = std::exchange(autre.compte_, nullptr);
        touche_ = autre.touche_;
    }
    return *this;
}

void Admission::Place::rendre() {
    if (!compte_) return;
    compte_->enCours[touche_] = false;
    compte_->enVol -= 1;
    // Dropping the pointer makes a second call return at the top, so the destructor after a call
    // by hand lowers nothing twice.
    compte_.reset();
}

plateforme::Resultat<Admission::Place> Admission::prendre(std::size_t touche) {
    Compte& c = *compte_;
    if (c.enCours[touche]) return plateforme::Erreur("déjà en cours : un appui à la fois");
    if (c.enVol >= c.maximum) return plateforme::Erreur(fmt::format("trop de commandes en cours ({} au plus)", c.maximum));
    c.enCours[touche] = true;
    c.enVol += 1;
    return Place(compte_, touche);
}

bool Admission::enCours(std::size_t touche) const { return compte_->enCours[touche]; }
std::size_t Admission::enVol() const { return compte_->enVol; }

}  // namespace tabloire::agent
