// The process: the environment read once, the server assembled, then served
// until HTTP fails or SIGTERM or SIGINT asks it to stop.

#include <csignal>
#include <string>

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

std::string nomDeSignal(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        default: return "signal " + std::to_string(signal);
    }
}

}  // namespace

int main() {
    // A write to a socket whose client has gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    leverLimiteDescripteurs();
    rendreLesGrandsBlocs();
    tabloire::plateforme::Journal journal;
    tabloire::Parametres parametres;
    parametres.configuration = tabloire::lireConfiguration(tabloire::environnementDuProcessus(), journal);
    int statut = 0;
    int signal = 0;
    {
        tabloire::Application application(std::move(parametres), journal);
        // systemd stops the service with SIGTERM; a terminal, with SIGINT.
        statut = application.servir({SIGTERM, SIGINT});
        signal = application.signalRecu();
    }  // the teardown: streams and machine connections closed, threads joined
    if (signal != 0) journal.ecrire("tabloire : arrêté (" + nomDeSignal(signal) + ")");
    return statut;
}
