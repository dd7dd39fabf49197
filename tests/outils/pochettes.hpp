#pragma once
// Covers for the scenes that show the dashboard with representative data: a
// square of two colours and a disc, as SVG, served over HTTP.

#include <memory>
#include <string>

#include "serveur_de_faux.hpp"

namespace essai {

// Cover n (any n; nine colourings in turn).
std::string pochette(int n);

// A server of covers: GET /pochette/{n}.svg, cacheable for an hour.
std::unique_ptr<ServeurDeFaux> serveurDePochettes();

}  // namespace essai
