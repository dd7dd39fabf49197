#pragma once
// What a benchmark reads and raises of the system's resources.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// The highest resident memory of `pid`, sampled every 5 ms while it runs.
class Pic {
public:
    explicit Pic(int pid)
        : fil_([this, pid] {
              while (!fini_) {
                  const long r = rssKio(pid);
                  long p = pic_;
                  while (r > p && !pic_.compare_exchange_weak(p, r)) {
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~Pic() { arreter(); }
    Pic(const Pic&) = delete;
    Pic& operator=(const Pic&) = delete;
    // The highest seen; the sampling stops.
    long arreter() {
        fini_ = true;
        if (fil_.joinable()) fil_.join();
        return pic_;
    }

private:
    std::atomic<bool> fini_{false};
    std::atomic<long> pic_{0};
    std::thread fil_;
};

// User plus system time of a process, in clock ticks; -1 when it is gone.
inline long tempsCPU(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string tout((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The name may hold spaces and parentheses: the fields start after the last ')'.
    const auto fin = tout.rfind(')');
    if (fin == std::string::npos) return -1;
    std::istringstream champs(tout.substr(fin + 2));
    std::string c;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && champs >> c; ++i) {
        if (i == 14) utime = std::atol(c.c_str());
        if (i == 15) stime = std::atol(c.c_str());
    }
    return utime + stime;
}

// Open descriptors of a process (the entries of /proc/<pid>/fd); -1 when it is gone.
inline long descripteurs(int pid) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) return -1;
    long n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return -1;
        ++n;
    }
    return n;
}

// The least-squares slope of y over x, per unit of x; 0 below two points.
inline double pente(const std::vector<std::pair<double, double>>& points) {
    if (points.size() < 2) return 0;
    double mx = 0, my = 0;
    for (const auto& [x, y] : points) {
        mx += x;
        my += y;
    }
    mx /= static_cast<double>(points.size());
    my /= static_cast<double>(points.size());
    double sxy = 0, sxx = 0;
    for (const auto& [x, y] : points) {
        sxy += (x - mx) * (y - my);
        sxx += (x - mx) * (x - mx);
    }
    return sxx > 0 ? sxy / sxx : 0;
}

// Thousands of connections in one process.
inline void leverLimiteDescripteurs() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace banc
