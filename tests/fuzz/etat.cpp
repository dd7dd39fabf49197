// The decoder of POST /etat, fed arbitrary bytes: it either refuses with a
// reason or gives a state, and a state re-encodes to JSON that decodes to the
// same state (compared through its encoding).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "etat/etat.hpp"
#include "plateforme/json/ecriture.hpp"
#include "plateforme/json/lecture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t n) {
    const std::string_view texte(reinterpret_cast<const char*>(octets), n);
    tabloire::EtatPousse etat;
    if (auto e = tabloire::plateforme::json::decoder(texte, etat)) {
        if (e->message.empty()) std::abort();
        return 0;
    }
    const std::string une = tabloire::plateforme::json::versJSON(etat);
    tabloire::EtatPousse relu;
    if (auto e = tabloire::plateforme::json::decoder(une, relu)) {
        std::fprintf(stderr, "état écrit illisible (%s) : %s\n", e->message.c_str(), une.c_str());
        std::abort();
    }
    if (tabloire::plateforme::json::versJSON(relu) != une) {
        std::fprintf(stderr, "état qui change à la relecture : %s\n", une.c_str());
        std::abort();
    }
    return 0;
}
