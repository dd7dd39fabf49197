/*
 * Builds a network namespace and a veth pair by running `ip` commands, and removes them on
 * destruction. Names and addresses derive from the process id, so that test processes running
 * together seldom meet. The constructor records whether the whole setup worked, and later commands
 * go through `ip netns exec`.
 */
#include "reseau_essai.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace essai {

namespace {

int lancer(const std::string& commande) {
    int s = std::system((commande + " >/dev/null 2>&1").c_str());
    // A shell ended by a signal gives -1, which no exit status equals.
    return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

}  // namespace

std::string executableClientEssai() { return TABLOIRE_CLIENT_ESSAI; }

EspaceReseau::EspaceReseau() {
    // Leaving here keeps `nom_` empty, which tells the destructor that there is nothing to remove.
    if (::geteuid() != 0 || lancer("command -v ip") != 0) return;
    int n = ::getpid() % 60000;
    nom_ = "tabloire-" + std::to_string(::getpid());
    lien_ = "tbl" + std::to_string(n);
    // 10.213.x.y/30 pairs, one per test process.
    int bloc = n % 16000;
    // Process 12345 gets block 12345: 192 for the third byte and base 228, hence hosts 229 and
    // 230. The third byte goes no higher than 249.
    std::string prefixe = "10.213." + std::to_string(bloc / 64) + ".";
    int base = (bloc % 64) * 4;
    hote_ = prefixe + std::to_string(base + 1);
    distante_ = prefixe + std::to_string(base + 2);
    // Clears what a dead process with the same number may have left; failure is the usual case and
    // is ignored.
    lancer("ip netns del " + nom_);
    lancer("ip link del " + lien_ + "a");
    // The chain stops at the first failure, and the order matters: the b end must be in the
    // namespace before it is configured there.
    bool ok = lancer("ip netns add " + nom_) == 0 &&
              lancer("ip link add " + lien_ + "a type veth peer name " + lien_ + "b") == 0 &&
              lancer("ip link set " + lien_ + "b netns " + nom_) == 0 &&
              lancer("ip addr add " + hote_ + "/30 dev " + lien_ + "a") == 0 &&
              lancer("ip link set " + lien_ + "a up") == 0 &&
              lancer("ip netns exec " + nom_ + " ip addr add " + distante_ + "/30 dev " + lien_ + "b") == 0 &&
              lancer("ip netns exec " + nom_ + " ip link set " + lien_ + "b up") == 0 &&
              lancer("ip netns exec " + nom_ + " ip link set lo up") == 0;
    pret_ = ok;
}

EspaceReseau::~EspaceReseau() {
    if (nom_.empty()) return;
    // Deleting one end of a veth pair deletes the other too.
    lancer("ip link del " + lien_ + "a");
    lancer("ip netns del " + nom_);
}

bool EspaceReseau::lienDistant(bool haut) const {
    return pret_ && lancer("ip netns exec " + nom_ + " ip link set " + lien_ + "b " + (haut ? "up" : "down")) == 0;
}

std::string EspaceReseau::executer(const std::string& commande, int* statut) const {
    std::string sortie;
    // The host's shell reads this line first, so a pipe or semicolon in `commande` ends the part
    // run in the namespace. Standard error is not collected.
    FILE* f = ::popen(("ip netns exec " + nom_ + " " + commande).c_str(), "r");
    if (!f) return sortie;
    std::array<char, 4096> tampon;
    std::size_t n;
    while ((n = std::fread(tampon.data(), 1, tampon.size(), f)) > 0) sortie.append(tampon.data(), n);
    int s = ::pclose(f);
    if (statut) *statut = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return sortie;
}

}  // namespace essai
