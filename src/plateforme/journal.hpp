#pragma once
// The process logger: one line per call on standard error, dated in local time
// ("2026/12/15 09:52:03 "), operands separated by single blanks. No levels.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace tabloire::plateforme {

class Journal {
public:
    // Where finished lines go (with their final "\n"); standard error by default.
    using Sortie = std::function<void(std::string_view ligne)>;
    using Horloge = std::function<std::chrono::system_clock::time_point()>;

    Journal();
    explicit Journal(Sortie sortie, Horloge horloge = {});

    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    template <class... Operandes>
    void ecrire(const Operandes&... operandes) {
        std::string ligne;
        bool premier = true;
        (ajouter(ligne, premier, operandes), ...);
        emettre(std::move(ligne));
    }

    // "2026/12/15 09:52:03 " for the given instant, in the local time zone.
    static std::string horodatage(std::chrono::system_clock::time_point t);

private:
    template <class T>
    static void ajouter(std::string& ligne, bool& premier, const T& operande) {
        if (!premier) ligne.push_back(' ');
        premier = false;
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            ligne.append(std::string_view(operande));
        } else {
            fmt::format_to(std::back_inserter(ligne), "{}", operande);
        }
    }

    void emettre(std::string corps);

    std::mutex mu_;
    Sortie sortie_;
    Horloge horloge_;
};

}  // namespace tabloire::plateforme
