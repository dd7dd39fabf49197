/*
 * Reads the agent's JSON configuration and turns it into settings, a TLS client and the keys to
 * declare. A file is opened once by ouvrir, and the checks and the reading then work on that
 * descriptor, so the file checked is the file read. lireConfiguration stops at the first fault.
 * declarer has two degrees: a NUL, or an icon file of the wrong kind or rights, fails the whole
 * declaration, while another fault drops its key and is told in Erreur.
 */
#include "agent/configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "plateforme/descripteur.hpp"
#include "plateforme/ecoute.hpp"
#include "plateforme/json/lecture.hpp"
#include "plateforme/texte.hpp"

namespace tabloire::agent {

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
        // Testing n before each digit keeps it from overflowing, however long the text: "700000"
        // is refused here at its sixth digit, while "70000" leaves the loop and is refused by the
        // range below.
        if (c < '0' || c > '9' || n > 65535) return Erreur(fmt::format("« ecran » {} : port illisible", plateforme::guillemets(a, 40)));
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n == 0 || n > 65535) return Erreur(fmt::format("« ecran » {} : port de 1 à 65535", plateforme::guillemets(a, 40)));
    return std::nullopt;
}

// A file opened without waiting (opening a FIFO for reading waits for a
// writer) and close-on-exec, with what fstat says of it.
struct Fichier {
    plateforme::Descripteur fd;
    struct stat etat {};
};

plateforme::Resultat<Fichier> ouvrir(const std::string& chemin) {
    Fichier f;
    // O_NOCTTY keeps a terminal named as the file from becoming the controlling terminal of the
    // agent.
    f.fd = plateforme::Descripteur(::open(chemin.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (f.fd.fd < 0) return Erreur(fmt::format("{} : {}", chemin, raisonFichier(errno)));
    if (::fstat(f.fd.fd, &f.etat) != 0) return Erreur(fmt::format("{} : {}", chemin, std::strerror(errno)));
    return f;
}

// Only a regular file is read: a FIFO or a device would never end, or
// wait for a writer.
plateforme::Echec verifierOrdinaire(const std::string& chemin, const struct stat& s) {
    if (S_ISREG(s.st_mode)) return std::nullopt;
    const char* genre = S_ISFIFO(s.st_mode)                        ? "un tube nommé"
                        : S_ISDIR(s.st_mode)                       ? "un dossier"
                        : S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode) ? "un périphérique"
                                                                   : "un fichier spécial";
    return Erreur(fmt::format("{} est {}, pas un fichier ordinaire : refusé", chemin, genre));
}

plateforme::Echec verifierDroitsDe(const std::string& chemin, const struct stat& s) {
    // Root is accepted as the owner, since it could change the file in any case.
    if (s.st_uid != ::geteuid() && s.st_uid != 0) {
        return Erreur(fmt::format("{} appartient à un autre utilisateur (uid {}) : refusé", chemin, s.st_uid));
    }
    // One write bit is enough: 0664 is refused for its group, 0644 passes. The mask in the message
    // leaves out the file type, so that 0100664 reads 664.
    if ((s.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Erreur(fmt::format("{} est modifiable par d'autres utilisateurs (droits {:o}) : refusé, chmod go-w",
                                  chemin, s.st_mode & 07777));
    }
    return std::nullopt;
}

plateforme::Resultat<std::string> lire(const Fichier& f, const std::string& chemin, std::size_t auPlus) {
    // One byte more than allowed tells a full file from one too long: with a limit of 4, a file of
    // 4 bytes fills 4 of the 5 and passes, a longer one fills all 5 and is refused.
    std::string contenu(auPlus + 1, '\0');
    std::size_t lu = 0;
    while (lu < contenu.size()) {
        const ssize_t n = ::read(f.fd.fd, contenu.data() + lu, contenu.size() - lu);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Erreur(fmt::format("{} : lecture impossible", chemin));
        if (n == 0) break;
        lu += static_cast<std::size_t>(n);
    }
    contenu.resize(lu);
    if (contenu.size() > auPlus) return Erreur(fmt::format("{} : plus de {} octets", chemin, auPlus));
    return contenu;
}

// A NUL inside a string handed to the system would cut it there: another
// program, argument, folder or file than the one written.
plateforme::Echec verifierSansNul(const std::string& qui, const ToucheConfiguree& k) {
    // Index 0 is the program, so i is also the rank of the argument as a reader counts it.
    for (std::size_t i = 0; i < k.Commande.size(); ++i) {
        if (k.Commande[i].find('\0') == std::string::npos) continue;
        return Erreur(i == 0 ? fmt::format("{} : « commande » : caractère NUL dans le programme : refusé", qui)
                             : fmt::format("{} : « commande » : caractère NUL dans l'argument {} : refusé", qui, i));
    }
    if (k.Dossier.find('\0') != std::string::npos) return Erreur(qui + " : « dossier » : caractère NUL : refusé");
    if (k.PNG.find('\0') != std::string::npos) return Erreur(qui + " : « png » : caractère NUL : refusé");
    return std::nullopt;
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
    if (!c.Empreinte.empty() && !c.CA.empty()) return Erreur("« empreinte » ou « ca », pas les deux");
    if (!c.Empreinte.empty()) {
        // Parsed here for its faults alone; chiffrement parses it again to build the client.
        if (auto e = protocole::LireEmpreinte(c.Empreinte); !e) return e.erreur().envelopper("« empreinte » : ");
    }
    if (c.Sursis < 0 || c.Sursis > 60) return Erreur(fmt::format("« sursis » de {} s : de 0 à 60", c.Sursis));
    // A variable that is set but empty leaves the file's token in place. The test for a missing
    // token comes after, so either source will do.
    if (jetonEnvironnement && !jetonEnvironnement->empty()) c.Jeton = std::move(*jetonEnvironnement);
    if (c.Jeton.empty()) return Erreur("aucun jeton : « jeton » dans la configuration ou TABLOIRE_MACHINE_JETON");
    return c;
}

// A null pointer is a success here and means a connection in clear; a caller has to tell it from
// an error.
plateforme::Resultat<std::shared_ptr<const protocole::ClientTls>> chiffrement(const Configuration& c) {
    if (!c.Empreinte.empty()) {
        auto e = protocole::LireEmpreinte(c.Empreinte);
        if (!e) return e.erreur().envelopper("« empreinte » : ");
        return protocole::ClientTls::epingle(*e);
    }
    if (!c.CA.empty()) return protocole::ClientTls::autorite(c.CA);
    return std::shared_ptr<const protocole::ClientTls>();
}

plateforme::Echec verifierDroits(const std::string& chemin) {
    struct stat s {};
    // stat follows a symbolic link: the owner and rights judged are those of its target.
    if (::stat(chemin.c_str(), &s) != 0) return Erreur(fmt::format("{} : {}", chemin, raisonFichier(errno)));
    return verifierDroitsDe(chemin, s);
}

plateforme::Resultat<Configuration> chargerConfiguration(const std::string& chemin,
                                                         std::optional<std::string> jetonEnvironnement) {
    auto f = ouvrir(chemin);
    if (!f) return f.erreur();
    if (auto e = verifierOrdinaire(chemin, f->etat)) return *e;
    auto texte = lire(*f, chemin, 1024 * 1024);
    if (!texte) return texte.erreur();
    // Comes before the text is parsed, so no setting is taken from a file that others can write.
    if (auto e = verifierDroitsDe(chemin, f->etat)) return *e;
    return lireConfiguration(*texte, std::move(jetonEnvironnement));
}

plateforme::Resultat<Declaration> declarer(const Configuration& c) {
    Declaration d;
    std::vector<std::string> fautes;
    std::set<std::string> vus;
    for (std::size_t i = 0; i < c.Touches.size(); ++i) {
        const ToucheConfiguree& k = c.Touches[i];
        // Keys are numbered from 1 in the messages, and a long ID is cut to 40 characters.
        const std::string qui = k.ID.empty() ? fmt::format("touche {}", i + 1)
                                             : fmt::format("touche {} ({})", i + 1, plateforme::premiersCaracteres(k.ID, 40));
        protocole::Touche t;
        t.ID = k.ID;
        t.Libelle = k.Libelle;
        t.Genre = k.Genre;
        t.Icone.Emoji = k.Emoji;
        t.Delai = k.Delai;
        t.Confirmer = k.Confirmer;
        // Looked at before any use of the PNG path, which would be cut at the NUL when opened.
        if (auto e = verifierSansNul(qui, k)) return *e;
        std::string faute;
        if (!k.PNG.empty()) {
            if (auto f = ouvrir(k.PNG)) {
                // Not a regular file, or writable by others: refused whole.
                if (auto e = verifierOrdinaire(k.PNG, f->etat)) return *e;
                if (auto e = verifierDroitsDe(k.PNG, f->etat)) return *e;
                // The limit is one byte above pngMaximum: a PNG just too long still reaches
                // verifierTouche, a longer one is stopped by lire.
                if (auto png = lire(*f, k.PNG, protocole::pngMaximum + 1)) {
                    t.Icone.PNG.assign(png->begin(), png->end());
                } else {
                    faute = png.erreur().texte();
                }
            } else {
                faute = f.erreur().texte();
            }
        }
        // The tests form a chain in which the first fault is kept and the later ones are skipped.
        // front() below relies on it, as it needs a command that is not empty.
        if (faute.empty()) {
            if (auto e = protocole::verifierTouche(t)) faute = e->texte();
        }
        if (faute.empty() && k.Commande.empty()) faute = "« commande » vide : rien à lancer";
        if (faute.empty() && k.Commande.front().empty()) faute = "« commande » : le programme est vide";
        // The ID is recorded once the tests above have passed, so a key refused by them does not
        // reserve it: a later key with the same ID can still be declared.
        if (faute.empty() && !vus.insert(k.ID).second) faute = fmt::format("id {} en double", plateforme::guillemets(k.ID));
        // Counts the keys accepted so far, not those configured: refused ones take no place.
        if (faute.empty() && d.Touches.size() == protocole::touchesMaximum) {
            faute = fmt::format("au-delà de {} touches", protocole::touchesMaximum);
        }
        if (!faute.empty()) {
            fautes.push_back(qui + " : " + faute);
            continue;
        }
        d.Touches.push_back(std::move(t));
        // Pushed together with the key, so that Indices[n] is the place in the configuration of
        // declared key n.
        d.Indices.push_back(i);
    }
    for (std::size_t i = 0; i < fautes.size(); ++i) {
        if (i > 0) d.Erreur += "; ";
        d.Erreur += fautes[i];
    }
    // Faults in Erreur do not make this an error: the keys left are declared, even if there are
    // none.
    return d;
}

}  // namespace tabloire::agent
