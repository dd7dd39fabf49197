#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace essai {

// Polls a condition until it holds or the delay passes; its last value.
inline bool attendre(const std::function<bool()>& condition,
                     std::chrono::milliseconds delai = std::chrono::milliseconds(3000)) {
    auto limite = std::chrono::steady_clock::now() + delai;
    while (std::chrono::steady_clock::now() < limite) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace essai
