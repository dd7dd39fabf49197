#pragma once
// The dashboard page: the whole document, rendered from the view. The same
// rendering serves the first load and every live update, which merges the
// new body into the old one; what belongs to the screen rather than to the
// data lives on the html element or in `data-client` elements.

#include <string>

#include "ecran/vue.hpp"

namespace tabloire::page {

// The whole document. Total: any data gives a page of the same structure.
std::string rendrePage(const Vue& v);

}  // namespace tabloire::page
