/*
 * Serves a route table over HTTP from a thread that runs a private I/O context. The constructor
 * opens the listener, reads its port and launches the serving coroutine before the thread starts,
 * so `base()` and `port()` hold once it returns. Destruction goes the other way: stop, join, then
 * release the server.
 */
#include "serveur_de_faux.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "plateforme/ecoute.hpp"
#include "plateforme/lancement.hpp"

namespace essai {

namespace asio = boost::asio;

ServeurDeFaux::ServeurDeFaux(std::shared_ptr<const tabloire::plateforme::TableDesRoutes> routes, const std::string& adresse) {
    auto ecoute = tabloire::plateforme::ouvrirEcoute(io_.get_executor(), adresse);
    if (!ecoute) throw std::runtime_error(ecoute.erreur().texte());
    http_ = std::make_unique<tabloire::plateforme::ServeurHTTP>(std::move(*ecoute), std::move(routes), journal_);
    port_ = http_->point().port();
    tabloire::plateforme::lancer(io_.get_executor(), servir(), journal_, "faux");
    // Started after the coroutine is launched: `run()` returns at once when the context has no
    // work.
    fil_ = std::thread([this] { io_.run(); });
}

asio::awaitable<void> ServeurDeFaux::servir() {
    tabloire::plateforme::Erreur fin = co_await http_->servir();
    journal_.ecrire(fin.texte());
}

ServeurDeFaux::~ServeurDeFaux() {
    // `servir` uses `http_` on the other thread, so the server goes only after the join.
    io_.stop();
    fil_.join();
    http_.reset();
}

std::vector<std::string> nomsDesEntetes(const tabloire::plateforme::Echange& e) {
    auto noms = e.nomsDesEntetes();
    for (auto& n : noms) {
        // `tolower` is undefined for a negative `char`, hence the unsigned cast.
        for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::sort(noms.begin(), noms.end());
    return noms;
}

asio::awaitable<void> repondreScript(tabloire::plateforme::Echange& e, ReponseScriptee r) {
    if (r.delai.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, r.delai);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    tabloire::plateforme::ReponseHTTP rep;
    rep.statut = static_cast<unsigned>(r.statut);
    rep.entetes = {{"Content-Type", "application/json"}};
    rep.corps = std::move(r.corps);
    co_await e.repondre(std::move(rep));
}

}  // namespace essai
