#include "serveur_essai.hpp"

#include <stdexcept>

#include "plateforme/lancement.hpp"

namespace essai {

ServeurEssai::ServeurEssai(tabloire::Horloges horloges)
    : journal_([this](std::string_view ligne) {
          std::lock_guard verrou(mu_);
          lignes_.emplace_back(ligne.substr(0, ligne.size() - 1));
      }),
      io_(std::make_unique<boost::asio::io_context>()),
      travaux_(std::make_unique<plateforme::Travaux>(2)),
      srv_(std::make_unique<tabloire::serveur>(journal_, *travaux_, std::move(horloges))) {
    srv_->version = "0123456789ab";
}

void ServeurEssai::demarrer(const std::string& adresse) {
    auto ecoute = plateforme::ouvrirEcoute(io_->get_executor(), adresse);
    if (!ecoute) throw std::runtime_error(ecoute.erreur().texte());
    http_ = std::make_unique<plateforme::ServeurHTTP>(std::move(*ecoute), srv_->routes(), journal_);
    port_ = http_->point().port();
    plateforme::lancer(
        io_->get_executor(),
        [](plateforme::ServeurHTTP& h) -> boost::asio::awaitable<void> { co_await h.servir(); }(*http_), journal_,
        "http");
    // Two I/O threads, as in the server itself.
    for (int i = 0; i < 2; ++i) fils_.emplace_back([this] { io_->run(); });
}

ServeurEssai::~ServeurEssai() {
    io_->stop();
    for (auto& f : fils_) f.join();
    travaux_->arreter();
    http_.reset();
    io_.reset();  // pending tasks go before the objects they use
    srv_.reset();
}

std::vector<std::string> ServeurEssai::lignes() const {
    std::lock_guard verrou(mu_);
    return lignes_;
}

}  // namespace essai
