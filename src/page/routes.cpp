#include "page/routes.hpp"

#include <exception>
#include <string>
#include <utility>

#include "page/page.hpp"
#include "plateforme/erreur.hpp"
#include "plateforme/http/locale.hpp"

namespace tabloire::page {

std::shared_ptr<PagesRendues::Entree> PagesRendues::entree(const std::shared_ptr<const Vue>& vue, bool local) {
    std::lock_guard verrou(mu_);
    // Another view (or none yet): its pages start afresh.
    if (vue_.owner_before(vue) || vue.owner_before(vue_) || vue_.expired()) {
        vue_ = vue;
        entrees_[0] = std::make_shared<Entree>();
        entrees_[1] = std::make_shared<Entree>();
    }
    return entrees_[local ? 1 : 0];
}

std::shared_ptr<const PagesRendues::Rendu> PagesRendues::deja(const std::shared_ptr<const Vue>& vue, bool local) {
    auto e = entree(vue, local);
    if (!e->pret) return nullptr;
    return e->rendu;
}

std::shared_ptr<const PagesRendues::Rendu> PagesRendues::pour(const std::shared_ptr<const Vue>& vue, bool local) {
    auto entree = this->entree(vue, local);
    std::call_once(entree->fait, [&] {
        auto rendu = std::make_shared<Rendu>();
        try {
            // Who asked is this kind of client's own; the rest is the shared view.
            Vue v = *vue;
            v.Local = local;
            rendu->page = rendrePage(v);
        } catch (const std::exception& x) {
            rendu->erreur = plateforme::texteException(x);
        }
        std::shared_ptr<const Rendu> dernier;
        {
            std::lock_guard verrou(mu_);
            dernier = derniers_[local ? 1 : 0];
        }
        // Compared out of the lock: a render, once made, never changes.
        if (rendu->erreur.empty() && dernier && dernier->page == rendu->page) {
            entree->rendu = std::move(dernier);
        } else {
            entree->rendu = rendu;
            if (rendu->erreur.empty()) {
                std::lock_guard verrou(mu_);
                derniers_[local ? 1 : 0] = std::move(rendu);
            }
        }
        entree->pret = true;
    });
    return entree->rendu;
}

boost::asio::awaitable<void> servirPage(plateforme::Echange& e, VueCommune& vues, PagesRendues& pages,
                                        plateforme::Travaux& travaux, plateforme::Journal& journal) {
    if (e.chemin() != "/") {
        co_await e.repondreTexte(404, "404 page not found");
        co_return;
    }
    const bool locale = plateforme::estLocale(e);
    std::shared_ptr<const PagesRendues::Rendu> rendu;
    std::string erreur;
    try {
        auto vue = co_await vues.fraiche(true);
        // The requests that shared the view share its page: only the first
        // renders it, off the I/O thread, since a large view takes a while.
        rendu = pages.deja(vue, locale);
        if (!rendu) {
            auto rendre = [&pages, &vue, locale] { return pages.pour(vue, locale); };
            auto rendue = co_await travaux.executer(std::move(rendre));
            rendu = std::move(rendue);
        }
        erreur = rendu->erreur;
    } catch (const std::exception& x) {
        erreur = plateforme::texteException(x);
    }
    if (!erreur.empty()) {
        journal.ecrire("rendu de la page :", erreur);
        co_await e.repondreTexte(500, "500 Internal Server Error");
        co_return;
    }
    plateforme::ReponseHTTP r;
    r.entetes = {{"Content-Type", "text/html; charset=utf-8"}};
    // Every client of these bytes is sent them from the one render, never a copy.
    r.corpsPartage = std::shared_ptr<const std::string>(rendu, &rendu->page);
    co_await e.repondre(std::move(r));
}

}  // namespace tabloire::page
