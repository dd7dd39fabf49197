#pragma once
// The working state that the workstation pushes, and the store that keeps the
// last one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "plateforme/horloge.hpp"
#include "plateforme/json/json.hpp"

namespace tabloire {

struct Onglet {
    std::string Role;
    bool Occupe = false;
    std::string Depuis;
    std::string Commande;
};

struct Fenetre {
    std::string Projet;
    std::string Teinte;
    std::string Chemin;
    std::string Branche;
    bool Devant = false;
    std::optional<std::vector<Onglet>> Onglets;  // absent: written as null
    std::int64_t Contexte = 0;    // percent; negative: not communicated
    std::int64_t CinqHeures = 0;  // percent; negative: not communicated
    std::int64_t SeptJours = 0;   // percent; negative: not communicated
    double Cout = 0;              // dollars
    std::string Duree;
    std::string Modele;
    std::string Effort;
    std::string SessionVue;
    std::optional<bool> TestsRouges;  // absent: no test result known
    std::string TestsQuand;
};

struct Messagerie {
    std::string App;
    std::int64_t NonLus = 0;
    bool Ouverte = false;
};

struct EtatPousse {
    std::string Machine;
    std::optional<std::vector<Fenetre>> Fenetres;  // absent: written as null
    std::optional<tabloire::Messagerie> Messagerie;
};

// Far beyond any workstation (the grid shows four columns), and what keeps a
// 1 MiB push from holding hundreds of megabytes once decoded.
inline constexpr std::size_t fenetresAuPlus = 256;
inline constexpr std::size_t ongletsAuPlus = 64;

constexpr auto champsJSON(const Onglet*) {
    using namespace plateforme::json;
    return std::tuple{champ("role", &Onglet::Role), champ("occupe", &Onglet::Occupe),
                      champ("depuis", &Onglet::Depuis, omisSiVide), champ("commande", &Onglet::Commande, omisSiVide)};
}

constexpr auto champsJSON(const Fenetre*) {
    using namespace plateforme::json;
    return std::tuple{champ("projet", &Fenetre::Projet),
                      champ("teinte", &Fenetre::Teinte),
                      champ("chemin", &Fenetre::Chemin, omisSiVide),
                      champ("branche", &Fenetre::Branche, omisSiVide),
                      champ("devant", &Fenetre::Devant),
                      champ("onglets", &Fenetre::Onglets, auPlus(ongletsAuPlus)),
                      champ("contexte", &Fenetre::Contexte),
                      champ("cinq_heures", &Fenetre::CinqHeures),
                      champ("sept_jours", &Fenetre::SeptJours),
                      champ("cout", &Fenetre::Cout),
                      champ("duree", &Fenetre::Duree, omisSiVide),
                      champ("modele", &Fenetre::Modele, omisSiVide),
                      champ("effort", &Fenetre::Effort, omisSiVide),
                      champ("session_vue", &Fenetre::SessionVue, omisSiVide),
                      champ("tests_rouges", &Fenetre::TestsRouges, omisSiVide),
                      champ("tests_quand", &Fenetre::TestsQuand, omisSiVide)};
}

constexpr auto champsJSON(const Messagerie*) {
    using namespace plateforme::json;
    return std::tuple{champ("app", &Messagerie::App), champ("non_lus", &Messagerie::NonLus),
                      champ("ouverte", &Messagerie::Ouverte)};
}

constexpr auto champsJSON(const EtatPousse*) {
    using namespace plateforme::json;
    return std::tuple{champ("machine", &EtatPousse::Machine), champ("fenetres", &EtatPousse::Fenetres, auPlus(fenetresAuPlus)),
                      champ("messagerie", &EtatPousse::Messagerie, omisSiVide)};
}

// The last pushed state, with the moment it arrived. A stored state is never
// modified: a push replaces it whole, so readers share it without copying.
class Depot {
public:
    explicit Depot(plateforme::HorlogeMonotone horloge = plateforme::horlogeMonotoneSysteme());

    void Poser(EtatPousse etat);

    struct Lecture {
        std::shared_ptr<const EtatPousse> etat;  // never null: the empty record before any push
        std::chrono::nanoseconds age;            // -1 ns: nothing was ever pushed
    };
    Lecture Lire() const;

    // At most `limite` old; a store that never received a state is never fresh.
    bool Frais(std::chrono::nanoseconds limite) const;

private:
    mutable std::shared_mutex mu_;
    std::shared_ptr<const EtatPousse> etat_;
    std::optional<std::chrono::steady_clock::time_point> recu_;
    plateforme::HorlogeMonotone horloge_;
};

}  // namespace tabloire
