/*
 * Runs a whole application inside the test process. Settings gather in `parametres` until
 * `demarrer` builds the application from them and serves it on a thread. Log lines arrive through
 * the journal's callback into a list guarded by a mutex, which the waiting and counting methods
 * read as copies.
 */
#include "serveur_essai.hpp"

#include <stdexcept>

namespace essai {

tabloire::Parametres parametresEssai() {
    tabloire::Parametres p;
    auto& c = p.configuration;
    c.adresse = "127.0.0.1:0";
    c.musicAssistant = "http://127.0.0.1:8095";
    c.meteoPrevisions = "http://127.0.0.1:1";
    c.meteoGeocodage = "http://127.0.0.1:1";
    p.racineSysteme = "/nulle-part";
    p.version = "0123456789ab";
    return p;
}

ServeurEssai::ServeurEssai()
    : journal_([this](std::string_view ligne) {
          std::lock_guard verrou(mu_);
          // Keeps the line without its last character.
          lignes_.emplace_back(ligne.substr(0, ligne.size() - 1));
      }) {}

ServeurEssai::ServeurEssai(tabloire::Horloges horloges) : ServeurEssai() { parametres.horloges = std::move(horloges); }

void ServeurEssai::brancherMachines(const tabloire::machines::Jetons& jetons, tabloire::machines::Durees durees,
                                    tabloire::plateforme::HorlogeMurale horloge) {
    std::string liste;
    // Two machines a and b with tokens x and y give "a=x;b=y;".
    for (const auto& [nom, jeton] : jetons) liste += nom + "=" + jeton + ";";
    parametres.configuration.adresseMachines = "127.0.0.1:0";
    parametres.configuration.jetonsMachines = liste;
    parametres.durees.machines = durees;
    if (horloge) parametres.horloges.murale = std::move(horloge);
}

void ServeurEssai::demarrer() {
    app_ = std::make_unique<tabloire::Application>(parametres, journal_);
    parties_.emplace(Parties{*app_});
    if (app_->portHTTP() == 0) throw std::runtime_error("serveur d'essai : port HTTP fermé");
    fil_ = std::thread([this] { app_->servir(); });
}

ServeurEssai::~ServeurEssai() {
    if (app_) app_->arreter();
    // Not joinable when `demarrer` was not called or threw before the thread.
    if (fil_.joinable()) fil_.join();
    // The view holds a reference to the application, so it goes first.
    parties_.reset();
    app_.reset();
}

std::optional<std::string> ServeurEssai::attendreLigne(const std::string& texte, std::chrono::milliseconds delai) const {
    auto limite = std::chrono::steady_clock::now() + delai;
    // The body runs before the limit is checked, so a zero delay still looks once.
    do {
        for (const auto& l : lignes()) {
            if (l.find(texte) != std::string::npos) return l;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < limite);
    return std::nullopt;
}

std::size_t ServeurEssai::compterLignes(const std::string& texte) const {
    std::size_t n = 0;
    for (const auto& l : lignes()) n += l.find(texte) != std::string::npos;
    return n;
}

std::vector<std::string> ServeurEssai::lignes() const {
    // The copy lets callers search without holding up the threads that log.
    std::lock_guard verrou(mu_);
    return lignes_;
}

}  // namespace essai
