#include "plateforme/sourdine.hpp"

#include <fmt/format.h>

#include "plateforme/texte.hpp"

namespace tabloire::plateforme {

std::optional<std::string> Sourdine::laisser(std::string_view cle, std::string ligne, Instant t) {
    std::lock_guard verrou(mu_);
    auto it = suivis_.find(cle);
    if (it == suivis_.end()) {
        if (suivis_.size() >= reglage_.cles) faireDeLaPlace(t);
        suivis_.emplace(std::string(cle), Suivi{t, 0});
        return ligne;
    }
    Suivi& s = it->second;
    if (t - s.ecrite < reglage_.intervalle) {
        ++s.tues;
        return std::nullopt;
    }
    if (s.tues > 0) {
        ligne += fmt::format(" ({} autres semblables depuis {})", s.tues,
                             dureeCompacte(std::chrono::duration_cast<std::chrono::nanoseconds>(t - s.ecrite)));
    }
    s = Suivi{t, 0};
    return ligne;
}

void Sourdine::faireDeLaPlace(Instant t) {
    // First the keys whose interval is over with nothing left out: their next
    // line goes out anyway. Then, if need be, the one written longest ago.
    std::erase_if(suivis_, [&](const auto& e) { return e.second.tues == 0 && t - e.second.ecrite >= reglage_.intervalle; });
    if (suivis_.size() < reglage_.cles) return;
    auto plusVieux = suivis_.begin();
    for (auto it = suivis_.begin(); it != suivis_.end(); ++it) {
        if (it->second.ecrite < plusVieux->second.ecrite) plusVieux = it;
    }
    suivis_.erase(plusVieux);
}

}  // namespace tabloire::plateforme
