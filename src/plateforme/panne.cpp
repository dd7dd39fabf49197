/*
 * Turns a run of failures into a few journal lines. `echec` and `succes` write nothing themselves:
 * they return the text, or nothing, in the form that `Attaches::rapporter` takes. A run is open
 * while `debut_` is set; `echec` opens it and counts every failure, even a silent one, and
 * `succes` closes it and resets the count and the cause.
 */
#include "plateforme/panne.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "plateforme/texte.hpp"

namespace tabloire::plateforme {

namespace {

// The service's own words go to the journal: one line, whatever they hold.
std::string surUneLigne(std::string_view s) {
    std::string sortie;
    for (char c : utf8Repare(s)) {
        // Without the cast, a signed `char` holding a UTF-8 byte from 0x80 up would be negative
        // and get escaped as a control character.
        const auto o = static_cast<unsigned char>(c);
        if (c == '\n') {
            sortie += "\\n";
        } else if (o < 0x20 || o == 0x7f) {
            sortie += fmt::format("\\x{:02x}", o);
        } else {
            sortie += c;
        }
    }
    return sortie;
}

std::string depuis(std::chrono::system_clock::duration d) {
    // A clock set back can put `t` before the start of the run.
    if (d.count() < 0) d = {};
    return dureeCompacte(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

std::optional<std::string> Panne::echec(std::string_view genre, std::string_view detail, Instant t) {
    ++echecs_;
    if (!debut_) debut_ = t;
    const bool nouveau = genre != genre_;
    // A clock set back counts as an interval over: the reminder is not lost.
    if (!nouveau && t >= ecrite_ && t - ecrite_ < rappel_) {
        return std::nullopt;
    }
    std::string ligne = fmt::format("{} : {}", service_, surUneLigne(detail));
    // With a one-hour reminder, failures of one kind at 10:00, 10:30 and 11:00 give a line at
    // 10:00, silence, then "3 échecs depuis" one hour.
    if (!nouveau) {
        ligne += fmt::format(" (toujours, {} échecs depuis {})", echecs_, depuis(t - *debut_));
    }
    genre_ = std::string(genre);
    ecrite_ = t;
    return ligne;
}

std::optional<std::string> Panne::succes(Instant t) {
    if (!debut_) return std::nullopt;
    // Built before the resets, which wipe the start and the count it quotes.
    std::string ligne = fmt::format("{} : répond de nouveau, après {} échec{} en {}", service_, echecs_, echecs_ > 1 ? "s" : "",
                                    depuis(t - *debut_));
    debut_.reset();
    genre_.clear();
    echecs_ = 0;
    return ligne;
}

void Attaches::executer(std::function<void()> lecture) const {
    if (lancer) {
        lancer(std::move(lecture));
    } else {
        lecture();
    }
}

void Attaches::rapporter(const std::optional<std::string>& ligne, bool reveiller) const {
    try {
        if (ligne && noter) noter(*ligne);
        if (reveiller && signaler) signaler();
    } catch (const std::exception&) {
        // dropped: see above
    }
}

}  // namespace tabloire::plateforme
