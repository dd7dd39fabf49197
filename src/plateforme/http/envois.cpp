/*
 * Bounds the bytes that answers in flight keep in memory: `prendre` admits a body and counts it by
 * address, `rendre` uncounts it when the last `Place` naming it goes, and both work on the table
 * and the total under one mutex.
 */
#include "plateforme/http/envois.hpp"

#include <utility>

namespace tabloire::plateforme {

BudgetEnvoi::Place::Place(Place&& autre) noexcept
    : budget_(std::exchange(autre.budget_, nullptr)),
      corps_(std::exchange(autre.corps_, nullptr)),
      admise_(std::exchange(autre.admise_, false)) {}

BudgetEnvoi::Place& BudgetEnvoi::Place::operator=(Place&& autre) noexcept {
    if (this != &autre) {
        // What this place held is given back first; overwriting it would leave its bytes counted
        // for good.
        rendre();
        budget_ = std::exchange(autre.budget_, nullptr);
        corps_ = std::exchange(autre.corps_, nullptr);
        admise_ = std::exchange(autre.admise_, false);
    }
    return *this;
}

void BudgetEnvoi::Place::rendre() {
    if (budget_) budget_->rendre(corps_);
    budget_ = nullptr;
    admise_ = false;
}

BudgetEnvoi::Place BudgetEnvoi::prendre(const void* corps, std::size_t taille) {
    if (taille <= petitCorps) return Place(nullptr, corps);
    std::lock_guard verrou(mu_);
    // An address names a body only while its bytes live: a place must go before its body is freed,
    // or a new body at that address would join the old entry.
    if (auto it = tenus_.find(corps); it != tenus_.end()) {
        ++it->second.envois;
        return Place(this, corps);
    }
    if (total_ != 0 && total_ + taille > limite_) return Place();
    tenus_.emplace(corps, Tenu{taille, 1});
    total_ += taille;
    return Place(this, corps);
}

void BudgetEnvoi::rendre(const void* corps) {
    std::lock_guard verrou(mu_);
    auto it = tenus_.find(corps);
    if (it == tenus_.end()) return;
    if (--it->second.envois == 0) {
        total_ -= it->second.taille;
        tenus_.erase(it);
    }
}

std::size_t BudgetEnvoi::tenus() const {
    std::lock_guard verrou(mu_);
    return total_;
}

}  // namespace tabloire::plateforme
