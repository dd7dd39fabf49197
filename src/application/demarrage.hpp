#pragma once

#include "plateforme/journal.hpp"
#include "application/reglages.hpp"

namespace tabloire {

// The whole life of the process: configuration, the long-lived objects, the
// machines' port, then HTTP until the process ends. Gives the exit status when
// serving is impossible.
int demarrer(const Environnement& env, plateforme::Journal& journal);

}  // namespace tabloire
