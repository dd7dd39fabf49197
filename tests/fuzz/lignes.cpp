// The machines' line splitter and message decoder, fed arbitrary bytes cut at
// arbitrary points. The first byte chooses the cuts (0: all at once), the
// rest is the stream. What must hold: the lines and the unfinished rest do not
// depend on the cuts; every line either decodes or is refused with a reason;
// a decoded message's line decodes again to a message with the same line.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "machines/protocole/protocole.hpp"

namespace {

struct Decoupe {
    std::vector<std::string> lignes;
    std::string reste;
};

Decoupe decouper(std::string_view flux, unsigned graine) {
    tabloire::protocole::DecoupeurLignes d;
    Decoupe r;
    std::uint32_t x = graine * 2654435761u + 1;
    for (std::size_t i = 0; i < flux.size();) {
        auto [p, place] = d.place();
        if (place == 0) std::abort();  // 6 MiB without a line end: not with these sizes
        x = x * 1103515245u + 12345u;
        std::size_t morceau = graine == 0 ? flux.size() - i : 1 + (x >> 16) % 97;
        morceau = std::min({morceau, place, flux.size() - i});
        std::memcpy(p, flux.data() + i, morceau);
        d.recu(morceau);
        i += morceau;
        while (auto l = d.ligne()) r.lignes.emplace_back(*l);
        if (graine != 0 && (x >> 8) % 8 == 0) d.reduire();  // as the reader does once a line is used
    }
    r.reste = d.reste();
    return r;
}

[[noreturn]] void faute(const char* quoi, std::string_view ligne) {
    std::fprintf(stderr, "%s : %.*s\n", quoi, static_cast<int>(std::min<std::size_t>(ligne.size(), 400)), ligne.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t n) {
    if (n == 0) return 0;
    const std::string_view flux(reinterpret_cast<const char*>(octets) + 1, n - 1);
    const Decoupe entier = decouper(flux, 0);
    const Decoupe coupe = decouper(flux, octets[0]);
    if (entier.lignes != coupe.lignes) faute("les lignes dépendent des coupures", flux);
    if (entier.reste != coupe.reste) faute("le reste dépend des coupures", flux);
    for (const std::string& ligne : entier.lignes) {
        auto m = tabloire::protocole::LireMessage(ligne);
        if (!m) {
            if (m.erreur().texte().empty()) faute("refus sans raison", ligne);
            continue;
        }
        const std::string une = tabloire::protocole::ligneDe(*m);
        if (une.empty() || une.back() != '\n') faute("ligne sans fin", une);
        auto relu = tabloire::protocole::LireMessage(std::string_view(une).substr(0, une.size() - 1));
        if (!relu) faute("ligne écrite illisible", une);
        if (tabloire::protocole::ligneDe(*relu) != une) faute("ligne écrite qui change à la relecture", une);
    }
    return 0;
}
