#pragma once
// A file descriptor that closes itself.

#include <unistd.h>

#include <utility>

namespace tabloire::plateforme {

struct Descripteur {
    int fd = -1;

    Descripteur() = default;
    explicit Descripteur(int f) : fd(f) {}
    ~Descripteur() {
        if (fd >= 0) ::close(fd);
    }
    Descripteur(Descripteur&& autre) noexcept : fd(std::exchange(autre.fd, -1)) {}
    Descripteur& operator=(Descripteur&& autre) noexcept {
        std::swap(fd, autre.fd);
        return *this;
    }
    Descripteur(const Descripteur&) = delete;
    Descripteur& operator=(const Descripteur&) = delete;
    // Gives it away, closed by its new owner.
    int lacher() { return std::exchange(fd, -1); }
};

}  // namespace tabloire::plateforme
