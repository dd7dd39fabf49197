#pragma once
// A wall clock that stands still until the test moves it; the clocks it gives
// share its instant.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "plateforme/horloge.hpp"

namespace essai {

struct HorlogeManuelle {
    // Some day in 2024 unless told otherwise.
    explicit HorlogeManuelle(std::chrono::nanoseconds depuisLEpoque = std::chrono::hours(24 * 20000))
        : ns(std::make_shared<std::atomic<std::int64_t>>(depuisLEpoque.count())) {}

    tabloire::plateforme::HorlogeMurale horloge() const {
        return [n = ns] {
            using namespace std::chrono;
            return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(n->load())));
        };
    }
    void avancer(std::chrono::nanoseconds d) { *ns += d.count(); }
    // The instant in seconds since the epoch, as Music Assistant writes it.
    double secondes() const { return static_cast<double>(ns->load()) / 1e9; }

    std::shared_ptr<std::atomic<std::int64_t>> ns;
};

}  // namespace essai
