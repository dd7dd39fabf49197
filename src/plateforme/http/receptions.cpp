/*
 * Admits charges against one mutex-guarded total: `prendre` adds a charge, and the `Place` it
 * returns subtracts the same amount when given back, so the budget must outlive its counted
 * places.
 */
#include "plateforme/http/receptions.hpp"

#include <algorithm>
#include <utility>

namespace tabloire::plateforme {

BudgetReception::Place::Place(Place&& autre) noexcept
    : budget_(std::exchange(autre.budget_, nullptr)),
      charge_(std::exchange(autre.charge_, 0)),
      admise_(std::exchange(autre.admise_, false)) {}

BudgetReception::Place& BudgetReception::Place::operator=(Place&& autre) noexcept {
    if (this != &autre) {
        // Without this, the charge already held would stay in the total for good.
        rendre();
        budget_ = std::exchange(autre.budget_, nullptr);
        charge_ = std::exchange(autre.charge_, 0);
        admise_ = std::exchange(autre.admise_, false);
    }
    return *this;
}

void BudgetReception::Place::rendre() {
    if (budget_) budget_->rendre(charge_);
    budget_ = nullptr;
    charge_ = 0;
    admise_ = false;
}

BudgetReception::Place BudgetReception::prendre(std::size_t charge) {
    // Admitted with a null budget, so giving it back leaves the total alone.
    if (charge <= petiteReception) return Place(nullptr, charge);
    std::lock_guard verrou(mu_);
    // A charge admitted alone may exceed the limit; `min` keeps the subtraction from wrapping:
    // limit 100, total 130 leaves 0.
    if (total_ != 0 && charge > limite_ - std::min(total_, limite_)) return Place();
    total_ += charge;
    return Place(this, charge);
}

void BudgetReception::rendre(std::size_t charge) {
    std::lock_guard verrou(mu_);
    total_ -= charge;
}

std::size_t BudgetReception::tenus() const {
    std::lock_guard verrou(mu_);
    return total_;
}

}  // namespace tabloire::plateforme
