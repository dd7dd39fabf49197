#pragma once
// The line protocol spoken with the remote machines: one JSON object per line.

#include <string_view>

#include "plateforme/erreur.hpp"

namespace protocole {

// Nothing for an acceptable machine name, else why it is not.
plateforme::Echec VerifierNom(std::string_view nom);

}  // namespace protocole
