// A one-request HTTP client for the tests that run it inside a network
// namespace: client_essai HOST PORT METHOD PATH [BODY] [HEADER: VALUE]...
// Prints the status on the first line, then the body.

#include <cstdio>
#include <string>
#include <vector>

#include "client_http.hpp"

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    std::string corps = argc > 5 ? argv[5] : "";
    std::vector<std::pair<std::string, std::string>> entetes;
    for (int i = 6; i < argc; ++i) {
        std::string e = argv[i];
        auto p = e.find(": ");
        if (p != std::string::npos) entetes.emplace_back(e.substr(0, p), e.substr(p + 2));
    }
    essai::Connexion c(static_cast<unsigned short>(std::stoi(argv[2])), argv[1]);
    if (!c.ouverte()) return 3;
    c.envoyer(essai::texteRequete(argv[3], argv[4], corps, entetes));
    auto r = c.lireReponse();
    if (!r) return 4;
    std::printf("%d\n%s", r->statut, r->corps.c_str());
    return 0;
}
