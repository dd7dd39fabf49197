#pragma once
// The host's processor, memory and network figures as the view carries them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "plateforme/horloge.hpp"
#include "plateforme/json/json.hpp"

namespace tabloire {

struct Systeme {
    std::int64_t CPU = -1;  // percent, -1 when unknown
    std::int64_t RAM = -1;  // percent, -1 when unknown
    double Recu = -1;       // bytes per second, -1 when unknown
    double Emis = -1;       // bytes per second, -1 when unknown
    double Lien = 0;        // bytes per second of the fastest link, 0 when unknown
};

constexpr auto champsJSON(const Systeme*) {
    using namespace plateforme::json;
    return std::tuple{champ("cpu", &Systeme::CPU), champ("ram", &Systeme::RAM), champ("recu", &Systeme::Recu),
                      champ("emis", &Systeme::Emis), champ("lien", &Systeme::Lien)};
}

// The figures of a computer about which nothing is known.
inline constexpr Systeme systemeInconnu{-1, -1, -1, -1, 0};

// The probe: reads the kernel's files under a root directory ("/" in
// production), at most once a second; no error ever leaves it.
class Sondeur {
public:
    explicit Sondeur(std::filesystem::path racine, plateforme::HorlogeMonotone horloge = plateforme::horlogeMonotoneSysteme());

    Systeme Mesurer();

    // The parts of a measurement, each on its own files.
    struct Processeur {
        std::uint64_t total = 0, repos = 0;
        bool ok = false;
    };
    Processeur processeur() const;
    std::int64_t memoire() const;
    std::vector<std::string> interfaces() const;
    struct Reseau {
        std::uint64_t recu = 0, emis = 0;
        bool ok = false;
    };
    // On the interfaces listed once per measurement.
    Reseau reseau(const std::vector<std::string>& interfaces) const;
    double lien(const std::vector<std::string>& interfaces) const;
    std::optional<std::uint64_t> lireEntier(const std::filesystem::path& chemin) const;

private:
    struct releve {
        std::chrono::steady_clock::time_point quand;
        Processeur cpu;
        Reseau net;
    };

    const std::filesystem::path racine_;
    plateforme::HorlogeMonotone horloge_;
    std::mutex mu_;
    std::optional<releve> avant_;
    Systeme dernier_ = systemeInconnu;
};

}  // namespace tabloire
