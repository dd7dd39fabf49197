#include "serveur_essai.hpp"

#include <stdexcept>

#include "plateforme/lancement.hpp"
#include "plateforme/ecoute.hpp"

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
    srv_->arreter();
    // Whatever holds sockets goes while the I/O context is still there; the
    // pending tasks go with the context, before the objects they use.
    http_.reset();
    srv_->machines.reset();
    io_.reset();
    srv_.reset();
}

unsigned short ServeurEssai::brancherMachines(machines::Jetons jetons, machines::Durees durees,
                                             machines::Registre::Horloge horloge) {
    auto registre = machines::NouveauRegistre(
        std::move(jetons),
        [this] {
            ++reveils_;
            srv_->diffuseur.Signaler();
        },
        io_->get_executor(), journal_);
    registre->durees = durees;
    if (horloge) registre->horloge = std::move(horloge);
    auto ecoute = plateforme::ouvrirEcoute(io_->get_executor(), "127.0.0.1:0");
    if (!ecoute) throw std::runtime_error(ecoute.erreur().texte());
    unsigned short port = ecoute->local_endpoint().port();
    auto& r = *registre;
    srv_->machines = std::move(registre);
    plateforme::lancer(
        io_->get_executor(),
        [](machines::Registre& reg, boost::asio::ip::tcp::acceptor a) -> boost::asio::awaitable<void> {
            co_await reg.Servir(std::move(a));
        }(r, std::move(*ecoute)),
        journal_, "machines");
    return port;
}

std::optional<std::string> ServeurEssai::attendreLigne(const std::string& texte, std::chrono::milliseconds delai) const {
    auto limite = std::chrono::steady_clock::now() + delai;
    do {
        for (const auto& l : lignes()) {
            if (l.find(texte) != std::string::npos) return l;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < limite);
    return std::nullopt;
}

std::vector<std::string> ServeurEssai::lignes() const {
    std::lock_guard verrou(mu_);
    return lignes_;
}

}  // namespace essai
