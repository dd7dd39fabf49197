#include "agent/configuration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "plateforme/ecoute.hpp"
#include "plateforme/json/lecture.hpp"
#include "plateforme/texte.hpp"

namespace agent {

namespace {

using plateforme::Erreur;

std::string raisonFichier(int e) {
    switch (e) {
        case ENOENT: return "introuvable";
        case EACCES: return "illisible (droits)";
        case EISDIR: return "est un dossier";
        default: return std::strerror(e);
    }
}

// "host:port" or "[v6]:port", port 1 to 65535.
plateforme::Echec verifierAdresse(std::string_view a) {
    if (a.empty()) return Erreur("« ecran » vide : l'adresse du port des machines de l'écran, hôte:port");
    const auto morceaux = plateforme::hoteEtPort(a);
    if (!morceaux || morceaux->hote.empty() || morceaux->port.empty()) {
        return Erreur(fmt::format("« ecran » {} : hôte:port attendu", plateforme::guillemets(a, 40)));
    }
    const auto port = morceaux->port;
    unsigned long n = 0;
    for (char c : port) {
        if (c < '0' || c > '9' || n > 65535) return Erreur(fmt::format("« ecran » {} : port illisible", plateforme::guillemets(a, 40)));
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n == 0 || n > 65535) return Erreur(fmt::format("« ecran » {} : port de 1 à 65535", plateforme::guillemets(a, 40)));
    return std::nullopt;
}

plateforme::Resultat<std::string> lireFichier(const std::string& chemin, std::size_t auPlus) {
    std::ifstream f(chemin, std::ios::binary);
    if (!f) return Erreur(fmt::format("{} : {}", chemin, raisonFichier(errno)));
    std::string contenu;
    contenu.resize(auPlus + 1);
    f.read(contenu.data(), static_cast<std::streamsize>(contenu.size()));
    if (f.bad()) return Erreur(fmt::format("{} : lecture impossible", chemin));
    contenu.resize(static_cast<std::size_t>(f.gcount()));
    if (contenu.size() > auPlus) return Erreur(fmt::format("{} : plus de {} octets", chemin, auPlus));
    return contenu;
}

}  // namespace

plateforme::Resultat<Configuration> lireConfiguration(std::string_view texte,
                                                      std::optional<std::string> jetonEnvironnement) {
    Configuration c;
    if (auto e = plateforme::json::decoder(texte, c, plateforme::json::Suite::interdite)) {
        return Erreur("configuration illisible : " + e->message);
    }
    if (auto e = verifierAdresse(c.Ecran)) return *e;
    if (auto e = protocole::VerifierNom(c.Machine)) return e->envelopper("« machine » : ");
    if (jetonEnvironnement && !jetonEnvironnement->empty()) c.Jeton = std::move(*jetonEnvironnement);
    if (c.Jeton.empty()) return Erreur("aucun jeton : « jeton » dans la configuration ou TABLOIRE_MACHINE_JETON");
    return c;
}

plateforme::Echec verifierDroits(const std::string& chemin) {
    struct stat s {};
    if (::stat(chemin.c_str(), &s) != 0) return Erreur(fmt::format("{} : {}", chemin, raisonFichier(errno)));
    if (s.st_uid != ::geteuid() && s.st_uid != 0) {
        return Erreur(fmt::format("{} appartient à un autre utilisateur (uid {}) : refusé", chemin, s.st_uid));
    }
    if ((s.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Erreur(fmt::format("{} est modifiable par d'autres utilisateurs (droits {:o}) : refusé, chmod go-w",
                                  chemin, s.st_mode & 07777));
    }
    return std::nullopt;
}

plateforme::Resultat<Configuration> chargerConfiguration(const std::string& chemin,
                                                         std::optional<std::string> jetonEnvironnement) {
    auto texte = lireFichier(chemin, 1024 * 1024);
    if (!texte) return texte.erreur();
    if (auto e = verifierDroits(chemin)) return *e;
    return lireConfiguration(*texte, std::move(jetonEnvironnement));
}

plateforme::Resultat<Declaration> declarer(const Configuration& c) {
    Declaration d;
    std::vector<std::string> fautes;
    std::set<std::string> vus;
    for (std::size_t i = 0; i < c.Touches.size(); ++i) {
        const ToucheConfiguree& k = c.Touches[i];
        const std::string qui = k.ID.empty() ? fmt::format("touche {}", i + 1)
                                             : fmt::format("touche {} ({})", i + 1, plateforme::premiersCaracteres(k.ID, 40));
        protocole::Touche t;
        t.ID = k.ID;
        t.Libelle = k.Libelle;
        t.Genre = k.Genre;
        t.Icone.Emoji = k.Emoji;
        t.Delai = k.Delai;
        t.Confirmer = k.Confirmer;
        std::string faute;
        if (!k.PNG.empty()) {
            if (auto png = lireFichier(k.PNG, protocole::pngMaximum + 1)) {
                if (auto e = verifierDroits(k.PNG)) return *e;  // writable by others: refused whole
                t.Icone.PNG.assign(png->begin(), png->end());
            } else {
                faute = png.erreur().texte();
            }
        }
        if (faute.empty()) {
            if (auto e = protocole::verifierTouche(t)) faute = e->texte();
        }
        if (faute.empty() && k.Commande.empty()) faute = "« commande » vide : rien à lancer";
        if (faute.empty() && k.Commande.front().empty()) faute = "« commande » : le programme est vide";
        if (faute.empty() && !vus.insert(k.ID).second) faute = fmt::format("id {} en double", plateforme::guillemets(k.ID));
        if (faute.empty() && d.Touches.size() == protocole::touchesMaximum) {
            faute = fmt::format("au-delà de {} touches", protocole::touchesMaximum);
        }
        if (!faute.empty()) {
            fautes.push_back(qui + " : " + faute);
            continue;
        }
        d.Touches.push_back(std::move(t));
        d.Indices.push_back(i);
    }
    for (std::size_t i = 0; i < fautes.size(); ++i) {
        if (i > 0) d.Erreur += "; ";
        d.Erreur += fautes[i];
    }
    return d;
}

}  // namespace agent
