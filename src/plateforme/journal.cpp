/*
 * Turns a message body into a dated line and hands it to a sink, by default the standard error
 * descriptor. The header's template joins the operands and calls emettre, which reads the clock,
 * formats the date, ends the line and passes it on under the mutex.
 */
#include "plateforme/journal.hpp"

#include <ctime>
#include <unistd.h>

namespace tabloire::plateforme {

namespace {

void versErreurStandard(std::string_view ligne) {
    // One write per line: lines of concurrent writers never interleave.
    const char* p = ligne.data();
    std::size_t reste = ligne.size();
    while (reste > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, reste);
        if (n <= 0) return;
        p += n;
        reste -= static_cast<std::size_t>(n);
    }
}

}  // namespace

Journal::Journal() : Journal(versErreurStandard) {}

Journal::Journal(Sortie sortie, Horloge horloge)
    : sortie_(std::move(sortie)), horloge_(std::move(horloge)) {
    // An empty clock becomes the system one, so emettre can call it unchecked.
    if (!horloge_) horloge_ = [] { return std::chrono::system_clock::now(); };
}

std::string Journal::horodatage(std::chrono::system_clock::time_point t) {
    std::time_t secondes = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secondes, &local);
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void Journal::emettre(std::string corps) {
    std::string ligne = horodatage(horloge_());
    ligne.append(corps);
    if (ligne.empty() || ligne.back() != '\n') ligne.push_back('\n');
    // The mutex is not recursive: a sink must not log to this same journal.
    std::lock_guard verrou(mu_);
    sortie_(ligne);
}

}  // namespace tabloire::plateforme
