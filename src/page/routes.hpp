#pragma once
// GET /: the dashboard page, rendered from a fresh view.

#include <boost/asio/awaitable.hpp>

#include "ecran/vue.hpp"
#include "plateforme/http/http.hpp"
#include "plateforme/journal.hpp"
#include "plateforme/travaux.hpp"

namespace tabloire::page {

// The pattern "GET /" catches every GET path no other route takes: any path
// but "/" answers 404. The view is assembled and rendered on `travaux`; a
// failed render is logged and answers 500.
boost::asio::awaitable<void> servirPage(plateforme::Echange& e, SourcesVue sources, plateforme::Travaux& travaux,
                                        plateforme::Journal& journal);

}  // namespace tabloire::page
