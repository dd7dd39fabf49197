/*
 * Keeps the last pushed state: Poser swaps the pointer and its arrival time under one exclusive
 * lock, so Lire, under a shared one, never pairs a state with another's age.
 */
#include "etat/etat.hpp"

#include <mutex>

namespace tabloire {

Depot::Depot(plateforme::HorlogeMonotone horloge)
    : etat_(std::make_shared<const EtatPousse>()), horloge_(std::move(horloge)) {}

void Depot::Poser(EtatPousse etat) {
    auto nouveau = std::make_shared<const EtatPousse>(std::move(etat));
    std::shared_ptr<const EtatPousse> ancien;
    {
        std::unique_lock verrou(mu_);
        recu_ = horloge_();
        ancien = std::exchange(etat_, std::move(nouveau));
    }
    // `ancien` may be the last reference: freed here, outside the lock.
}

Depot::Lecture Depot::Lire() const {
    std::shared_lock verrou(mu_);
    if (!recu_) return {etat_, std::chrono::nanoseconds(-1)};
    return {etat_, horloge_() - *recu_};
}

bool Depot::Frais(std::chrono::nanoseconds limite) const {
    auto age = Lire().age;
    // The -1 ns of an empty store would pass the second test alone.
    return age.count() >= 0 && age <= limite;
}

}  // namespace tabloire
