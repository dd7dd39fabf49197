#pragma once
// The configuration, read once from the environment at start-up.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plateforme/erreur.hpp"
#include "plateforme/journal.hpp"

namespace tabloire {

// Environment lookup that tells an unset variable from an empty one.
using Environnement = std::function<std::optional<std::string>(std::string_view nom)>;

// The process's own environment.
Environnement environnementDuProcessus();

// The variable's value, or `defaut` when it is unset or empty.
std::string reglage(const Environnement& env, std::string_view nom, std::string_view defaut);

// A base-10 signed 64-bit integer, with an optional "+" or "-".
plateforme::Resultat<std::int64_t> entierDecimal(std::string_view texte);

struct Configuration {
    std::string adresse;         // ADRESSE
    std::int64_t decalage = 0;   // VISUALISEUR_DECALAGE_MS
    std::string musicAssistant;  // MUSIC_ASSISTANT
    std::string musicJeton;      // MUSIC_ASSISTANT_JETON, possibly empty
    std::string meteo;           // METEO
    std::string meteoPrevisions;  // METEO_PREVISIONS
    std::string meteoGeocodage;   // METEO_GEOCODAGE
    std::string adresseMachines;  // ADRESSE_MACHINES; empty switches the machine port off
    std::string jetonsMachines;   // JETONS_MACHINES
    std::string certificatMachines;  // CERTIFICAT_MACHINES; with CLE_MACHINES, the port speaks TLS
    std::string cleMachines;         // CLE_MACHINES
    bool machinesEnClair = false;    // MACHINES_EN_CLAIR "oui": peers in clear still accepted beside TLS
    std::string jetonEtat;        // JETON_ETAT; empty: pushes need no token
};

// Reads every variable in order; an unreadable offset is logged and taken as
// 0, an unreadable MACHINES_EN_CLAIR as "non".
Configuration lireConfiguration(const Environnement& env, plateforme::Journal& journal);

}  // namespace tabloire
