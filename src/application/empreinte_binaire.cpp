/*
 * Hashes a file in 64 KiB blocks with SHA-256 and keeps the first 12 hexadecimal digits; the
 * running executable is one such file, reached through /proc/self/exe.
 */
#include "application/empreinte_binaire.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "plateforme/descripteur.hpp"
#include "plateforme/empreinte.hpp"

namespace tabloire {

std::string empreinteFichier(const std::string& chemin) {
    plateforme::Descripteur f{::open(chemin.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return "inconnue";
    plateforme::Sha256 h;
    char tampon[64 * 1024];
    for (;;) {
        ssize_t n = ::read(f.fd, tampon, sizeof tampon);
        // An interrupted read has consumed nothing, so the same block is asked for again; another
        // error gives up the whole digest.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return "inconnue";
        if (n == 0) break;
        h.ajouter(tampon, static_cast<std::size_t>(n));
    }
    auto resume = h.terminer();
    return plateforme::hexadecimal(resume.data(), resume.size()).substr(0, 12);
}

std::string empreinteBinaire() { return empreinteFichier("/proc/self/exe"); }

}  // namespace tabloire
