#pragma once

#include <string>
#include <string_view>

#include "plateforme/erreur.hpp"

namespace tabloire::plateforme {

// The media type of a Content-Type header, in lower case, parameters set
// aside ("application/json; charset=utf-8" → "application/json"). A missing
// or malformed header is an error.
Resultat<std::string> typeDeMedia(std::string_view entete);

}  // namespace tabloire::plateforme
