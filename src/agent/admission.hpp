#pragma once
// Which presses start their key's command: one run of a key at a time, and a
// bound on the runs in flight across keys, so that presses cannot pile up
// processes and descriptors. A press refused is answered "echoue" at once
// with the reason.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tabloire::agent {

struct Admission {
    static constexpr std::size_t enVolParDefaut = 16;

    explicit Admission(std::size_t touches, std::size_t maximum = enVolParDefaut);

    // Takes the key's run and gives nothing, or why the press is refused.
    std::optional<std::string> prendre(std::size_t touche);
    // The key's run has ended.
    void rendre(std::size_t touche);
    bool enCours(std::size_t touche) const { return enCours_[touche]; }
    std::size_t enVol() const { return enVol_; }

private:
    std::vector<bool> enCours_;
    std::size_t maximum_;
    std::size_t enVol_ = 0;
};

}  // namespace tabloire::agent
