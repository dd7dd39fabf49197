#pragma once
// What a benchmark reads and raises of the system's resources.

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace banc {

// In KiB; -1 when the process is gone.
inline long rssKio(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string ligne;
    while (std::getline(f, ligne)) {
        if (ligne.rfind("VmRSS:", 0) == 0) return std::atol(ligne.c_str() + 6);
    }
    return -1;
}

// Thousands of connections in one process.
inline void leverLimiteDescripteurs() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace banc
