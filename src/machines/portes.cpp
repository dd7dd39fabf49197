#include "machines/portes.hpp"

#include <algorithm>

namespace tabloire::machines {

Portes::Entree Portes::entrer(const std::string& adresse) {
    Entree e;
    auto plusVieille = places_.end();
    if (occupeesPar(adresse) >= std::max<std::size_t>(reglage_.parAdresse, 1)) {
        plusVieille = std::find_if(places_.begin(), places_.end(), [&](const auto& p) { return p.second == adresse; });
        e.evincee = Evincee{plusVieille->first, plusVieille->second, Raison::adresse};
    } else if (places_.size() >= std::max<std::size_t>(reglage_.total, 1)) {
        plusVieille = places_.begin();
        e.evincee = Evincee{plusVieille->first, plusVieille->second, Raison::total};
    }
    if (plusVieille != places_.end()) places_.erase(plusVieille);
    e.ticket = ++dernier_;
    places_.emplace(e.ticket, adresse);
    return e;
}

void Portes::sortir(Ticket ticket) { places_.erase(ticket); }

std::size_t Portes::occupeesPar(const std::string& adresse) const {
    return static_cast<std::size_t>(
        std::count_if(places_.begin(), places_.end(), [&](const auto& p) { return p.second == adresse; }));
}

}  // namespace tabloire::machines
