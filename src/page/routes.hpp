#pragma once
// GET /: the dashboard page, rendered from a fresh view.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ecran/vue.hpp"
#include "ecran/vue_commune.hpp"
#include "plateforme/http/http.hpp"
#include "plateforme/journal.hpp"
#include "plateforme/travaux.hpp"

namespace tabloire::page {

// The page is rendered once per shared view and per kind of client: the
// requests that share a view (`VueCommune`) share its page too. A render
// that gives the same bytes as the last one for its kind of client (the same
// inputs: nothing changed since) gives that render itself, so that every
// client of those bytes, slow readers of the earlier one included, is sent
// one copy of them.
class PagesRendues {
public:
    struct Rendu {
        std::string page;
        std::string erreur;  // empty when the page was rendered
    };
    // The page of this view for a client of this kind: rendered here (on the
    // worker pool), or by the request already rendering it, which this one
    // waits for.
    std::shared_ptr<const Rendu> pour(const std::shared_ptr<const Vue>& vue, bool local);
    // The same when it is already rendered, without waiting; else nothing.
    std::shared_ptr<const Rendu> deja(const std::shared_ptr<const Vue>& vue, bool local);

private:
    struct Entree {
        std::once_flag fait;
        std::atomic<bool> pret = false;
        std::shared_ptr<const Rendu> rendu;
    };
    std::shared_ptr<Entree> entree(const std::shared_ptr<const Vue>& vue, bool local);
    std::mutex mu_;
    std::weak_ptr<const Vue> vue_;
    std::shared_ptr<Entree> entrees_[2];     // remote, local
    std::shared_ptr<const Rendu> derniers_[2];  // the last page rendered for each, kept while it is the same
};

// The pattern "GET /" catches every GET path no other route takes: any path
// but "/" answers 404. The view is assembled and rendered on `travaux`; a
// failed render is logged and answers 500.
boost::asio::awaitable<void> servirPage(plateforme::Echange& e, VueCommune& vues, PagesRendues& pages,
                                        plateforme::Travaux& travaux, plateforme::Journal& journal);

}  // namespace tabloire::page
