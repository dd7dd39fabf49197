#pragma once
// What a benchmark found wanting: each target or property it missed, then
// the run's last line and its exit status (1 when anything was missed).

#include <cstdio>
#include <string>
#include <vector>

namespace banc {

struct Bilan {
    std::vector<std::string> echecs;

    void verifier(bool ok, const std::string& quoi) {
        if (!ok) echecs.push_back(quoi);
    }

    // "<titreEchecs> a ; b ;" or `succes`, and the status to exit with.
    int conclure(const char* titreEchecs, const char* succes) const {
        if (echecs.empty()) {
            std::printf("%s\n", succes);
            return 0;
        }
        std::printf("%s", titreEchecs);
        for (const auto& e : echecs) std::printf(" %s ;", e.c_str());
        std::printf("\n");
        return 1;
    }
};

}  // namespace banc
