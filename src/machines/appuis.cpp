// Presses made on the screen and their outcome: each press is numbered, sent
// as "appui", then followed through the machine's reports (IssueAppui) or its
// deadlines to Etape::sansNouvelles.

#include <algorithm>

#include <fmt/format.h>

#include "machines/protocole/connexion.hpp"
#include "machines/machines.hpp"
#include "plateforme/texte.hpp"

namespace machines {

namespace asio = boost::asio;
using plateforme::Erreur;

bool Registre::appui::terminal() const {
    return etape == Etape::fait || etape == Etape::echoue || etape == Etape::sansNouvelles;
}

bool Registre::visible(const appui& a, std::chrono::system_clock::time_point maintenant) const {
    if (!a.terminal()) return true;
    auto ecoule = maintenant - a.a;
    return ecoule < (a.etape == Etape::fait ? durees.montreFait : durees.montreEchec);
}

asio::awaitable<plateforme::Resultat<std::uint64_t>> Registre::Appuyer(std::string nom, std::string id) {
    machine* mac;
    std::uint64_t n;
    std::uint64_t gen;
    {
        std::lock_guard verrou(mu_);
        auto it = machines_.find(nom);
        if (it == machines_.end() || !it->second->touche(id))
            co_return Erreur(ErrInconnue).envelopper("", fmt::format(" : {} / {}", nom, id));
        mac = it->second.get();
        if (!mac->conn) co_return Erreur(ErrInjoignable).envelopper("", " : " + nom);
        n = ++numero_;
        gen = mac->generation;
        mac->appuis[id] = appui{n, Etape::depose, {}, horloge()};
    }
    protocole::Message m;
    m.Type = protocole::TypeMessage::appui;
    m.Numero = n;
    m.Touche = id;
    if (auto echec = co_await ecrire(mac, gen, m)) {
        passer(mac, id, n, Etape::depose, "non transmis");
        co_return Erreur(ErrInjoignable).envelopper("", " : " + echec->texte());
    }
    armer(durees.Pris, [this, mac, id, n] { passer(mac, id, n, Etape::depose, {}); });
    prevenir_();
    co_return n;
}

void Registre::passer(machine* mac, const std::string& id, std::uint64_t n, Etape attendue,
                      const std::string& detail) {
    {
        std::lock_guard verrou(mu_);
        auto it = mac->appuis.find(id);
        if (it == mac->appuis.end() || it->second.numero != n || it->second.etape != attendue) return;
        it->second.etape = Etape::sansNouvelles;
        it->second.detail = detail;
        it->second.a = horloge();
    }
    prevenir_();
    // Once more when the press stops showing.
    armer(durees.montreEchec, prevenir_);
}

void Registre::rendreCompte(machine* mac, std::uint64_t gen, const protocole::Message& m) {
    bool inconnue = false;
    {
        std::lock_guard verrou(mu_);
        if (mac->generation != gen) return;
        auto it = std::find_if(mac->appuis.begin(), mac->appuis.end(),
                               [&](const auto& a) { return a.second.numero == m.Numero; });
        if (it == mac->appuis.end() || it->second.terminal()) return;
        const std::string& id = it->first;
        appui& a = it->second;
        const protocole::Touche* t = mac->touche(id);
        auto maintenant = horloge();
        using protocole::IssueAppui;
        const auto issue = m.Issue.valeur();
        if (!issue) inconnue = true;
        if (issue) switch (*issue) {
            case IssueAppui::fait:
                a.etape = Etape::fait;
                a.detail = borner(m.Detail);
                a.a = maintenant;
                armer(durees.montreFait, prevenir_);
                break;
            case IssueAppui::pris: {
                a.etape = Etape::pris;
                a.a = maintenant;
                auto delai = durees.Application;
                if (t && t->Genre == protocole::GenreTouche::commande) delai = durees.Marge + std::chrono::seconds(t->Delai);
                armer(delai, [this, mac, id, n = a.numero] { passer(mac, id, n, Etape::pris, {}); });
                break;
            }
            case IssueAppui::echoue:
                a.etape = Etape::echoue;
                a.detail = borner(m.Detail);
                a.a = maintenant;
                armer(durees.montreEchec, prevenir_);
                break;
        }
    }
    if (inconnue) {
        journal_.ecrire(fmt::format("machines : {} : compte rendu {} d'issue {} inconnue",
                                    plateforme::guillemets(mac->nom, 40), m.Numero, plateforme::guillemets(m.Issue.texte(), 40)));
        return;
    }
    prevenir_();
}

}  // namespace machines
