/*
 * Checks a proposed machine name and reports the first rule it breaks.
 */
#include "protocole/protocole.hpp"

#include <fmt/format.h>

#include "plateforme/texte.hpp"

namespace protocole {

namespace {

constexpr std::size_t nomMaximum = 40;

}  // namespace

plateforme::Echec VerifierNom(std::string_view nom) {
    if (plateforme::sansBlancs(nom).empty()) return plateforme::Erreur("nom de machine vide");
    if (nom.find_first_of("=;") != std::string_view::npos)
        return plateforme::Erreur(
            fmt::format("nom de machine {} : ni « = » ni « ; »", plateforme::guillemets(nom)));
    // The limit counts code points, not bytes: 40 times "é" passes with its 80 bytes. Blanks at
    // the ends count too, since `nom` itself is not trimmed.
    if (plateforme::nombreDeCaracteres(nom) > nomMaximum)
        return plateforme::Erreur(fmt::format("nom de machine de plus de {} caractères", nomMaximum));
    return std::nullopt;
}

}  // namespace protocole
