#pragma once
// Lines that a peer can make the server write as often as it likes (a refused
// greeting, a connection that is not the protocol): per key, an address and
// a reason, the first line goes out, then at most one an interval, which says
// how many like it were left out meanwhile. A flood from one host then costs
// the journal two lines a minute per reason, and the lines that matter are
// not lost to the journal's own rate limit. Socket-free, shared by threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tabloire::plateforme {

class Sourdine {
public:
    using Instant = std::chrono::steady_clock::time_point;

    struct Reglage {
        std::chrono::nanoseconds intervalle = std::chrono::minutes(1);
        // Keys remembered at most: a flood from many addresses forgets the
        // quietest first, and is then logged again, never unbounded.
        std::size_t cles = 1024;
    };

    Sourdine() : Sourdine(Reglage{}) {}
    explicit Sourdine(Reglage r) : reglage_(r) {}
    Sourdine(const Sourdine&) = delete;
    Sourdine& operator=(const Sourdine&) = delete;

    // The line to write for this event at `t`, or nothing when it is left
    // out. After lines were left out, the one written ends with how many
    // and since when: "… (12 autres semblables depuis 1m0s)".
    std::optional<std::string> laisser(std::string_view cle, std::string ligne, Instant t);

    std::chrono::nanoseconds intervalle() const { return reglage_.intervalle; }

private:
    struct Suivi {
        Instant ecrite;          // the last line written
        std::uint64_t tues = 0;  // left out since
    };
    void faireDeLaPlace(Instant t);

    const Reglage reglage_;
    std::mutex mu_;
    std::map<std::string, Suivi, std::less<>> suivis_;
};

}  // namespace tabloire::plateforme
