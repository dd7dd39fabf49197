#pragma once
// A remote peer for the tests: a network namespace joined to this host by a
// veth pair, with its own address. Needs root and iproute2; `pret()` is false
// otherwise and the test skips.

#include <string>

namespace essai {

class EspaceReseau {
public:
    EspaceReseau();
    ~EspaceReseau();
    EspaceReseau(const EspaceReseau&) = delete;
    EspaceReseau& operator=(const EspaceReseau&) = delete;

    bool pret() const { return pret_; }
    const std::string& adresseHote() const { return hote_; }      // this side of the pair
    const std::string& adresseDistante() const { return distante_; }  // the namespace's side
    // Runs a command inside the namespace; its standard output and exit status.
    std::string executer(const std::string& commande, int* statut = nullptr) const;
    // The namespace's name under /var/run/netns: a thread that joins it
    // (setns) opens sockets on the remote side.
    const std::string& nom() const { return nom_; }
    // Takes the namespace's end of the pair down or up: an unplugged cable,
    // with no FIN nor RST.
    bool lienDistant(bool haut) const;

private:
    std::string nom_;
    std::string lien_;
    std::string hote_;
    std::string distante_;
    bool pret_ = false;
};

std::string executableClientEssai();

}  // namespace essai
