// The process: the environment read once, the server assembled, then served
// until the process ends.

#include <csignal>

#include <malloc.h>
#include <sys/resource.h>

#include "application/application.hpp"

namespace {

// Every open page holds a stream: the default soft limit of descriptors
// would cap them near a thousand.
void leverLimiteDescripteurs() {
    rlimit limite{};
    if (getrlimit(RLIMIT_NOFILE, &limite) == 0 && limite.rlim_cur < limite.rlim_max) {
        limite.rlim_cur = limite.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limite);
    }
}

// Answers and pushed states of a few megabytes come and go. glibc raises its
// threshold for mapping a block after the first such block is freed, so the
// next ones come from the heap and stay in the process after use; a fixed
// threshold hands every large block back when it is freed.
void rendreLesGrandsBlocs() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

}  // namespace

int main() {
    // A write to a socket whose client has gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    leverLimiteDescripteurs();
    rendreLesGrandsBlocs();
    plateforme::Journal journal;
    tabloire::Parametres parametres;
    parametres.configuration = tabloire::lireConfiguration(tabloire::environnementDuProcessus(), journal);
    tabloire::Application application(std::move(parametres), journal);
    return application.servir();
}
