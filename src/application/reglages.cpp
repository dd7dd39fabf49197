/*
 * Builds the configuration from a lookup function passed in, so the values need not come from the
 * real environment. Settings with a usable default go through `reglage`, where empty counts as
 * unset; the others are read straight from the lookup and keep an empty value. A malformed offset
 * or yes/no setting is logged and replaced, and reading carries on.
 */
#include "application/reglages.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "plateforme/texte.hpp"

namespace tabloire {

Environnement environnementDuProcessus() {
    return [](std::string_view nom) -> std::optional<std::string> {
        // `nom` need not end in a null character, which getenv requires, hence the temporary
        // string.
        const char* valeur = std::getenv(std::string(nom).c_str());
        if (!valeur) return std::nullopt;
        return std::string(valeur);
    };
}

std::string reglage(const Environnement& env, std::string_view nom, std::string_view defaut) {
    auto valeur = env(nom);
    if (!valeur || valeur->empty()) return std::string(defaut);
    return *valeur;
}

plateforme::Resultat<std::int64_t> entierDecimal(std::string_view texte) {
    std::string_view chiffres = texte;
    bool negatif = false;
    if (!chiffres.empty() && (chiffres.front() == '+' || chiffres.front() == '-')) {
        negatif = chiffres.front() == '-';
        chiffres.remove_prefix(1);
    }
    // Quotes the text as received, sign included, not the digits left after the sign is removed.
    auto invalide = [&] {
        return plateforme::Erreur(fmt::format("{} n'est pas un entier décimal", plateforme::guillemets(texte)));
    };
    if (chiffres.empty()) return invalide();
    for (char c : chiffres) {
        // Only one sign has been removed, so "+-5" fails here on its "-"; spaces and decimal
        // points fail too.
        if (c < '0' || c > '9') return invalide();
    }
    // Read with its sign, so that the most negative value is accepted.
    std::string avecSigne = negatif ? "-" + std::string(chiffres) : std::string(chiffres);
    std::int64_t valeur = 0;
    auto [fin, ec] = std::from_chars(avecSigne.data(), avecSigne.data() + avecSigne.size(), valeur);
    // 9223372036854775808 ends here, while the same digits after a "-" fit exactly.
    if (ec == std::errc::result_out_of_range)
        return plateforme::Erreur(fmt::format("{} sort des bornes d'un entier de 64 bits", plateforme::guillemets(texte)));
    if (ec != std::errc() || fin != avecSigne.data() + avecSigne.size()) return invalide();
    return valeur;
}

Configuration lireConfiguration(const Environnement& env, plateforme::Journal& journal) {
    Configuration c;
    c.adresse = reglage(env, "ADRESSE", ":8099");
    auto decalage = entierDecimal(reglage(env, "VISUALISEUR_DECALAGE_MS", "0"));
    if (decalage) {
        c.decalage = *decalage;
    } else {
        // Nothing is assigned: `decalage` keeps the 0 it was initialised with.
        journal.ecrire(fmt::format("VISUALISEUR_DECALAGE_MS illisible ({}) : 0 retenu", decalage.erreur().texte()));
    }
    c.musicAssistant = reglage(env, "MUSIC_ASSISTANT", "http://127.0.0.1:8095");
    c.musicJeton = env("MUSIC_ASSISTANT_JETON").value_or("");
    c.meteo = reglage(env, "METEO", "50.85,4.35");
    c.meteoPrevisions = reglage(env, "METEO_PREVISIONS", "https://api.open-meteo.com");
    c.meteoGeocodage = reglage(env, "METEO_GEOCODAGE", "https://geocoding-api.open-meteo.com");
    // Does not go through `reglage`: an empty value must survive, since it switches the port off,
    // and only an unset variable gives :8098.
    c.adresseMachines = env("ADRESSE_MACHINES").value_or(":8098");
    c.jetonsMachines = env("JETONS_MACHINES").value_or("");
    c.jetonEtat = env("JETON_ETAT").value_or("");
    c.certificatMachines = env("CERTIFICAT_MACHINES").value_or("");
    c.cleMachines = env("CLE_MACHINES").value_or("");
    const std::string clair = reglage(env, "MACHINES_EN_CLAIR", "non");
    c.machinesEnClair = clair == "oui";
    // The comparison is exact: "Oui" or "1" is logged, and the line above has already stored false
    // for it.
    if (clair != "oui" && clair != "non") {
        journal.ecrire(fmt::format("MACHINES_EN_CLAIR illisible ({}, « oui » ou « non ») : « non » retenu",
                                   plateforme::guillemets(clair, 40)));
    }
    return c;
}

}  // namespace tabloire
