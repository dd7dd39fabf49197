#pragma once
// An outside service that fails (the weather service, the music server):
// when to ask it again, and what the journal says of it. Socket-free; the
// callers hold their own lock around them.
//
// `Relance` spaces the attempts while the service fails, so that a service
// that refuses for ever is not asked at every view (a free service counts
// requests per day and would end up refusing us for good). `Panne` says why
// once: the first failure of each kind, then at most one reminder an
// interval while it lasts, and one line when the service answers again.
// `Attaches` is what a client reads the service for the views with.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tabloire::plateforme {

class Relance {
public:
    using Instant = std::chrono::system_clock::time_point;

    // After a first failure, `premier`; the wait doubles at each further
    // failure, up to `plafond`.
    Relance(std::chrono::nanoseconds premier, std::chrono::nanoseconds plafond) : premier_(premier), plafond_(plafond) {}

    // Whether an attempt may start at `t`. A clock set back before the last
    // failure does not hold the attempts back until it catches up.
    bool permise(Instant t) const { return !echec_ || t >= *echec_ + attente_ || t < *echec_; }
    void echec(Instant t) {
        attente_ = echec_ ? std::min(attente_ * 2, plafond_) : premier_;
        echec_ = t;
    }
    void succes() {
        echec_.reset();
        attente_ = std::chrono::nanoseconds(0);
    }
    // The wait after the last failure; 0 when the last attempt succeeded.
    std::chrono::nanoseconds attente() const { return attente_; }

private:
    std::chrono::nanoseconds premier_;
    std::chrono::nanoseconds plafond_;
    std::optional<Instant> echec_;
    std::chrono::nanoseconds attente_{0};
};

class Panne {
public:
    using Instant = std::chrono::system_clock::time_point;

    // `service` heads every line ("météo", "music assistant").
    explicit Panne(std::string service, std::chrono::nanoseconds rappel = std::chrono::hours(1))
        : service_(std::move(service)),
          rappel_(rappel) {}

    // The line to write for a failure at `t`, or nothing. `genre` tells one
    // cause from another (a new one is written at once); `detail` is the whole
    // reason, the service's or the library's own words.
    std::optional<std::string> echec(std::string_view genre, std::string_view detail, Instant t);
    // The line to write when an attempt succeeds at `t`: one after failures.
    std::optional<std::string> succes(Instant t);

    bool enPanne() const { return debut_.has_value(); }

private:
    std::string service_;
    std::chrono::nanoseconds rappel_;
    std::optional<Instant> debut_;  // the first failure of the run
    std::string genre_;  // the cause last written
    Instant ecrite_{};  // when it was written
    std::uint64_t echecs_ = 0;  // failures of the run
};

// What a client of an outside service is wired to for its reads in the
// background: where they run, what wakes the pages, the journal. Empty, a read
// runs at once in the view that asked for it, which then waits for it: the
// clients' own tests.
struct Attaches {
    std::function<void(std::function<void()>)> lancer;  // runs a read
    std::function<void()> signaler;  // wakes the pages
    std::function<void(const std::string&)> noter;  // a line for the journal

    void executer(std::function<void()> lecture) const;
    // After a read: its line for the journal, and the pages woken when asked.
    // Neither may fail the read: what they throw is dropped, and the next
    // read tries again.
    void rapporter(const std::optional<std::string>& ligne, bool reveiller) const;
};

}  // namespace tabloire::plateforme
