#include "page/routes.hpp"

#include <exception>
#include <string>
#include <utility>

#include "page/page.hpp"
#include "plateforme/http/locale.hpp"

namespace tabloire::page {

namespace {

struct Rendu {
    std::string page;
    std::string erreur;  // empty when the page was rendered
};

}  // namespace

boost::asio::awaitable<void> servirPage(plateforme::Echange& e, SourcesVue sources, plateforme::Travaux& travaux,
                                        plateforme::Journal& journal) {
    if (e.chemin() != "/") {
        co_await e.repondreTexte(404, "404 page not found");
        co_return;
    }
    const bool locale = plateforme::estLocale(e);
    // The view asks every source, some of which block: off the I/O thread.
    auto rendu = co_await travaux.executer([&sources, locale] {
        Rendu r;
        try {
            Vue v = vue(sources);
            v.Local = locale;
            r.page = rendrePage(v);
        } catch (const std::exception& x) {
            r.erreur = x.what();
            if (r.erreur.empty()) r.erreur = "échec sans message";
        }
        return r;
    });
    if (!rendu.erreur.empty()) {
        journal.ecrire("rendu de la page :", rendu.erreur);
        co_await e.repondreTexte(500, "500 Internal Server Error");
        co_return;
    }
    plateforme::ReponseHTTP r;
    r.entetes = {{"Content-Type", "text/html; charset=utf-8"}};
    r.corps = std::move(rendu.page);
    co_await e.repondre(std::move(r));
}

}  // namespace tabloire::page
