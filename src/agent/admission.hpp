#pragma once
// Which presses start their key's command: one run of a key at a time, and a
// bound on the runs in flight across keys, so that presses cannot pile up
// processes and descriptors. A press refused is answered "echoue" at once
// with the reason.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "plateforme/erreur.hpp"

namespace tabloire::agent {

class Admission {
    struct Compte;

public:
    static constexpr std::size_t enVolParDefaut = 16;

    explicit Admission(std::size_t touches, std::size_t maximum = enVolParDefaut);

    // A key's run, given back when it is destroyed or `rendre` is called,
    // whatever ends the run: an outcome, an exception, the agent's end. It
    // shares the count, so it may outlive the Admission (a suspended run
    // destroyed with the I/O context).
    class Place {
    public:
        Place() = default;
        Place(Place&& autre) noexcept;
        Place& operator=(Place&& autre) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { rendre(); }
        void rendre();

    private:
        friend class Admission;
        Place(std::shared_ptr<Compte> compte, std::size_t touche) : compte_(std::move(compte)), touche_(touche) {}
        std::shared_ptr<Compte> compte_;  // null once given back
        std::size_t touche_ = 0;
    };

    // The key's run, or why the press is refused.
    plateforme::Resultat<Place> prendre(std::size_t touche);
    bool enCours(std::size_t touche) const;
    std::size_t enVol() const;

private:
    struct Compte {
        std::vector<bool> enCours;
        std::size_t maximum = 0;
        std::size_t enVol = 0;
    };
    std::shared_ptr<Compte> compte_;
};

}  // namespace tabloire::agent
