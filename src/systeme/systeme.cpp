/*
 * Measures processor, memory and network load from Linux's proc and sys files under a root
 * directory given at construction. Those files hold running totals, so Mesurer keeps the previous
 * reading and derives processor use and network rates from the difference between two; memory and
 * link speed need only one. A figure that cannot be read or derived keeps its "unknown" value and
 * does not spoil the others.
 */
#include "systeme/systeme.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace tabloire {

namespace fs = std::filesystem;

namespace {

// The whole text must be digits: from_chars takes no sign or leading blank for an unsigned type,
// "12kB" fails on the end test, and a number over 64 bits on `ec`.
std::optional<std::uint64_t> naturel(std::string_view s) {
    std::uint64_t n = 0;
    if (s.empty()) return std::nullopt;
    auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || fin != s.data() + s.size()) return std::nullopt;
    return n;
}

std::vector<std::string_view> champs(std::string_view ligne) {
    std::vector<std::string_view> c;
    std::size_t i = 0;
    while (i < ligne.size()) {
        while (i < ligne.size() && std::isspace(static_cast<unsigned char>(ligne[i]))) ++i;
        std::size_t debut = i;
        while (i < ligne.size() && !std::isspace(static_cast<unsigned char>(ligne[i]))) ++i;
        if (i > debut) c.push_back(ligne.substr(debut, i - debut));
    }
    return c;
}

}  // namespace

Sondeur::Sondeur(fs::path racine, plateforme::HorlogeMonotone horloge) : racine_(std::move(racine)), horloge_(std::move(horloge)) {}

std::optional<std::uint64_t> Sondeur::lireEntier(const fs::path& chemin) const {
    std::ifstream f(chemin);
    if (!f) return std::nullopt;
    std::ostringstream tout;
    tout << f.rdbuf();
    if (f.bad()) return std::nullopt;
    std::string s = tout.str();
    auto debut = s.find_first_not_of(" \t\r\n\v\f");
    if (debut == std::string::npos) return std::nullopt;
    auto fin = s.find_last_not_of(" \t\r\n\v\f");
    return naturel(std::string_view(s).substr(debut, fin - debut + 1));
}

// `ok` is set only once all eight counters are read, so a partial `total` left by an early return
// must not be used.
Sondeur::Processeur Sondeur::processeur() const {
    Processeur p;
    std::ifstream f(racine_ / "proc/stat");
    if (!f) return p;
    std::string ligne;
    if (!std::getline(f, ligne) || ligne.size() > 64 * 1024) return p;
    auto c = champs(ligne);
    // The label and eight counters are required. Later columns are left out of the total because
    // Linux already counts guest time in the user and nice columns.
    if (c.size() < 9 || c[0] != "cpu") return p;
    std::uint64_t compteurs[8];
    for (int i = 0; i < 8; ++i) {
        auto n = naturel(c[static_cast<std::size_t>(i) + 1]);
        if (!n) return p;
        compteurs[i] = *n;
        p.total += *n;
    }
    // Idle time plus time waiting for I/O, the fourth and fifth counters.
    p.repos = compteurs[3] + compteurs[4];
    p.ok = true;
    return p;
}

std::int64_t Sondeur::memoire() const {
    std::ifstream f(racine_ / "proc/meminfo");
    if (!f) return -1;
    std::uint64_t total = 0, disponible = 0;
    std::string ligne;
    while (std::getline(f, ligne)) {
        auto c = champs(ligne);
        if (c.size() < 2) continue;
        auto n = naturel(c[1]);
        if (!n) continue;
        if (c[0] == "MemTotal:") total = *n;
        if (c[0] == "MemAvailable:") disponible = *n;
    }
    // Guards the division by zero and the unsigned subtraction, which would wrap round.
    if (total == 0 || total < disponible) return -1;
    // Adding 0.5 before the cast rounds to the nearest percent: 3 in total with 1 available gives
    // 67.
    return static_cast<std::int64_t>(0.5 + 100.0 * static_cast<double>(total - disponible) / static_cast<double>(total));
}

std::vector<std::string> Sondeur::interfaces() const {
    std::vector<std::string> noms;
    std::error_code ec;
    fs::directory_iterator it(racine_ / "sys/class/net", ec);
    if (ec) return noms;
    for (const auto& entree : it) {
        // Only hardware interfaces have a device: the loopback never counts.
        if (fs::exists(entree.path() / "device", ec)) noms.push_back(entree.path().filename().string());
    }
    std::sort(noms.begin(), noms.end());
    return noms;
}

Sondeur::Reseau Sondeur::reseau(const std::vector<std::string>& interfaces) const {
    Reseau r;
    for (const auto& nom : interfaces) {
        auto dossier = racine_ / "sys/class/net" / nom;
        auto rx = lireEntier(dossier / "statistics/rx_bytes");
        auto tx = lireEntier(dossier / "statistics/tx_bytes");
        // An interface counts only when both figures are readable, so the two sums cover the same
        // interfaces.
        if (!rx || !tx) continue;
        r.recu += *rx;
        r.emis += *tx;
        r.ok = true;
    }
    return r;
}

double Sondeur::lien(const std::vector<std::string>& interfaces) const {
    std::optional<std::uint64_t> plusRapide;
    for (const auto& nom : interfaces) {
        auto v = lireEntier(racine_ / "sys/class/net" / nom / "speed");
        if (v && (!plusRapide || *v > *plusRapide)) plusRapide = v;
    }
    // Linux gives the speed in megabits per second: 1000 becomes 125000000 bytes per second. A
    // speed of -1 is refused by naturel and so ignored.
    return plusRapide ? static_cast<double>(*plusRapide) * 1e6 * 0.125 : 0;
}

// The lock is held through the file reads, so concurrent callers wait and then share the fresh
// figures. The first call has nothing to compare with and leaves processor and rates at -1.
Systeme Sondeur::Mesurer() {
    std::lock_guard verrou(mu_);
    auto maintenant = horloge_();
    // Within a second the last result is returned and `avant_` stays put, so frequent callers
    // cannot shrink the interval; it also keeps `secondes` below from being zero.
    if (avant_ && maintenant - avant_->quand < std::chrono::seconds(1)) return dernier_;
    auto materielles = interfaces();
    releve r{maintenant, processeur(), reseau(materielles)};
    Systeme s = systemeInconnu;
    s.RAM = memoire();
    s.Lien = lien(materielles);
    if (avant_) {
        const auto& a = *avant_;
        // Time must have passed, no counter may have gone back, and idle time may not exceed the
        // total; this keeps the percentage from 0 to 100. A total up by 400 with idle up by 300
        // gives 25.
        if (a.cpu.ok && r.cpu.ok && r.cpu.total > a.cpu.total && r.cpu.repos >= a.cpu.repos &&
            r.cpu.total - a.cpu.total >= r.cpu.repos - a.cpu.repos) {
            double dt = static_cast<double>(r.cpu.total - a.cpu.total);
            double di = static_cast<double>(r.cpu.repos - a.cpu.repos);
            s.CPU = static_cast<std::int64_t>(0.5 + 100.0 * (dt - di) / dt);
        }
        // The sums can fall, for instance when an interface disappears; the rates then stay
        // unknown for this round instead of wrapping.
        if (a.net.ok && r.net.ok && r.net.recu >= a.net.recu && r.net.emis >= a.net.emis) {
            double secondes = std::chrono::duration<double>(maintenant - a.quand).count();
            s.Recu = static_cast<double>(r.net.recu - a.net.recu) / secondes;
            s.Emis = static_cast<double>(r.net.emis - a.net.emis) / secondes;
        }
    }
    // Kept even when some readings failed: the next call then lacks a base for those figures and
    // reports them unknown once more.
    avant_ = r;
    dernier_ = s;
    return s;
}

}  // namespace tabloire
