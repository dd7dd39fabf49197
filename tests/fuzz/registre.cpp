// The machine registry's rules (`Regles`), driven directly: no socket, no
// timer, no clock. The first byte sets the press deadlines and display times
// to 0 (they are reached after the step that arms them) or to an hour (only
// when the input says so). Then the input's lines ('\n'-separated) come one by
// one, each a second after the one before; a line is a message from the
// machine "atelier", unless its first byte is
//   0x01  a press on the screen, its next byte choosing the key among those
//         the view shows (or the rest naming it), the byte after that holding
//         back the press's write until a 0x06 line when odd;
//   0x02  the armed deadline chosen by the next byte is reached;
//   0x03  a deadline that is not armed (the next byte's number) is reached;
//   0x04  the connection ends, as if its reading failed;
//   0x05  a new connection greets, the next byte choosing the greeting: good,
//         wrong token, unknown machine, not a greeting;
//   0x06  the oldest press write held back ends, failed when the next byte is odd.
// A harness plays the I/O shell: it keeps the open connections, the armed
// deadlines and the lines written, as the decisions say. After every step it
// checks the rules' own invariants (`incoherence`), that each press whose line
// went out has exactly one armed deadline until it ends and none after, that an
// ended press never changes again, that nothing is written to or closed on a
// connection already closed, that only known lines go out (each "appui" one of
// the accepted presses, once), and that the view matches the records.

#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "machines/regles.hpp"
#include "machines/protocole/protocole.hpp"
#include "commun.hpp"

namespace {

using namespace std::chrono_literals;
using tabloire::machines::Decisions;
using tabloire::machines::Etape;
using tabloire::machines::Lien;

constexpr std::string_view nom = "atelier";
constexpr int reconnexionsMaximum = 4;

using fuzz::faute;

struct Essai {
    tabloire::machines::Regles regles;
    tabloire::machines::Instant maintenant{std::chrono::hours(24 * 20000)};
    std::set<Lien> ouverts;                                  // open connections
    std::set<Lien> fermes;                                   // closed ones
    Lien courant = 0;                                        // the harness's machine connection, 0: none
    int connexions = 0;
    std::map<std::uint64_t, std::tuple<Etape, tabloire::machines::Instant>> armees;  // press → its deadline's step, due
    std::map<std::uint64_t, std::string> acceptes;           // press → key
    std::set<std::uint64_t> envoyes;                         // presses whose "appui" was written
    std::deque<std::pair<std::uint64_t, Lien>> retenus;      // press writes held back, and their connection
    std::map<std::uint64_t, std::tuple<Etape, std::string, tabloire::machines::Instant>> finis;  // ended presses as they ended

    static tabloire::machines::Durees durees(std::uint8_t reglage) {
        auto choix = [reglage](int bit) -> std::chrono::nanoseconds {
            return (reglage >> bit) & 1 ? std::chrono::nanoseconds(1h) : std::chrono::nanoseconds(0);
        };
        tabloire::machines::Durees d;
        d.Pris = choix(0);
        d.Application = choix(1);
        d.Marge = choix(2);
        d.montreFait = choix(3);
        d.montreEchec = choix(4);
        return d;
    }

    explicit Essai(std::uint8_t reglage) : regles({{std::string(nom), "secret"}}, durees(reglage)) {}

    // Carries out `d` as the shell would; `lien` is the connection the event came from.
    void executer(Decisions d, bool retenir = false) {
        for (auto& action : d.actions) {
            if (auto* e = std::get_if<tabloire::machines::Envoyer>(&action)) {
                if (fermes.count(e->lien)) faute("écrit sur une connexion fermée", e->ligne);
                if (!ouverts.count(e->lien)) faute("écrit sur une connexion inconnue", e->ligne);
                if (e->ligne.empty() || e->ligne.back() != '\n') faute("ligne sans fin", e->ligne);
                auto m = tabloire::protocole::LireMessage(std::string_view(e->ligne).substr(0, e->ligne.size() - 1));
                if (!m) faute("ligne illisible écrite", e->ligne);
                if (m->Type == "appui") {
                    auto a = acceptes.find(m->Numero);
                    if (a == acceptes.end() || a->second != m->Touche || e->appui != m->Numero)
                        faute("appui inattendu", e->ligne);
                    if (!envoyes.insert(m->Numero).second) faute("appui écrit deux fois", e->ligne);
                    if (retenir) {
                        retenus.emplace_back(e->appui, e->lien);
                    } else {
                        executer(regles.transmis(e->appui, std::nullopt, maintenant));
                    }
                } else if (m->Type == "refus") {
                    if (m->Raison.empty()) faute("refus sans raison", e->ligne);
                } else if (m->Type == "bienvenue") {
                    if (!e->vitale || m->Protocole != tabloire::protocole::Version) faute("accueil", e->ligne);
                } else {
                    faute("ligne d'un type inattendu", e->ligne);
                }
            } else if (auto* f = std::get_if<tabloire::machines::Fermer>(&action)) {
                if (!ouverts.erase(f->lien)) faute("fermeture d'une connexion qui n'est pas ouverte");
                fermes.insert(f->lien);
            } else if (auto* a = std::get_if<tabloire::machines::Armer>(&action)) {
                if (!acceptes.count(a->numero)) faute("échéance d'un appui inconnu");
                if (finis.count(a->numero)) faute("échéance d'un appui fini");
                armees[a->numero] = {a->attendue, maintenant + a->delai};
            } else if (auto* n = std::get_if<tabloire::machines::Annuler>(&action)) {
                if (!armees.erase(n->numero)) faute("retrait d'une échéance qui n'est pas armée");
            } else if (auto* t = std::get_if<tabloire::machines::Noter>(&action)) {
                fuzz::texte(t->texte);
            }
        }
        if (d.coupee) {
            if (!courant) faute("coupure sans connexion");
            Lien l = courant;
            courant = 0;
            executer(regles.finir(l, "coupée", maintenant));
        }
    }

    void saluer(std::uint8_t choix) {
        Lien l = regles.ouvrir();
        if (ouverts.count(l) || fermes.count(l)) faute("numéro de connexion repris");
        ouverts.insert(l);
        ++connexions;
        tabloire::protocole::Message m;
        m.Type = tabloire::protocole::TypeMessage::bonjour;
        m.Protocole = tabloire::protocole::Version;
        m.Machine = std::string(nom);
        m.Jeton = "secret";
        switch (choix % 4) {
            case 1: m.Jeton = "faux"; break;
            case 2: m.Machine = "inconnue"; break;
            case 3: m.Type = tabloire::protocole::TypeMessage::battement; break;
            default: break;
        }
        Decisions d = regles.saluer(l, m, maintenant, "192.0.2.7");
        const bool admise = choix % 4 == 0;
        executer(std::move(d));
        if (admise != regles.courant(l)) faute("admission", std::to_string(choix % 4));
        if (admise) {
            // The connection it replaces was closed; its reading ends.
            if (courant) {
                if (ouverts.count(courant)) faute("connexion remplacée encore ouverte");
                executer(regles.finir(courant, "connexion fermée par la machine", maintenant));
            }
            courant = l;
        } else {
            if (ouverts.count(l)) faute("connexion refusée encore ouverte");
            executer(regles.finir(l, {}, maintenant));
        }
    }

    void finir() {
        if (!courant) return;
        Lien l = courant;
        courant = 0;
        executer(regles.finir(l, "connexion fermée par la machine", maintenant));
        if (ouverts.count(l)) faute("connexion finie encore ouverte");
    }

    std::vector<tabloire::machines::Touche> touches() const {
        for (auto& m : regles.vue(maintenant)) {
            if (m.Nom == nom && m.Touches) return *m.Touches;
        }
        return {};
    }

    void appuyer(std::string_view choix) {
        auto t = touches();
        std::string id;
        if (!t.empty()) {
            id = t[static_cast<std::uint8_t>(choix.empty() ? 0 : choix[0]) % t.size()].ID;
        } else {
            id = std::string(choix.empty() ? std::string_view{} : choix.substr(1));
        }
        auto depot = regles.appuyer(std::string(nom), id, maintenant);
        if (depot.numero) {
            if (*depot.numero == 0 || acceptes.count(*depot.numero)) faute("numéro d'appui", id);
            acceptes[*depot.numero] = id;
            executer(std::move(depot.decisions), choix.size() > 1 && (choix[1] & 1));
            if (!envoyes.count(*depot.numero)) faute("appui accepté jamais écrit", id);
        } else {
            const auto& e = depot.numero.erreur();
            if (e.texte().empty() || !(e.est(tabloire::machines::ErrInconnue) || e.est(tabloire::machines::ErrInjoignable)))
                faute("refus d'appui", e.texte());
            if (!depot.decisions.actions.empty() || depot.decisions.change) faute("refus d'appui qui décide");
        }
    }

    void echoir(std::uint64_t numero, Etape attendue) {
        armees.erase(numero);
        executer(regles.echeance(numero, attendue, maintenant));
    }

    // The deadlines due by now, in their order.
    void echoirDues() {
        for (;;) {
            auto premiere = armees.end();
            for (auto it = armees.begin(); it != armees.end(); ++it) {
                if (std::get<1>(it->second) <= maintenant &&
                    (premiere == armees.end() || std::get<1>(it->second) < std::get<1>(premiere->second)))
                    premiere = it;
            }
            if (premiere == armees.end()) return;
            echoir(premiere->first, std::get<0>(premiere->second));
        }
    }

    void transmettre(bool echoue) {
        if (retenus.empty()) return;
        auto [numero, lien] = retenus.front();
        retenus.pop_front();
        tabloire::plateforme::Echec e;
        if (echoue || !ouverts.count(lien)) e = tabloire::plateforme::Erreur("connexion remplacée ou perdue");
        executer(regles.transmis(numero, e, maintenant));
    }

    void verifier(bool relire = false) {
        if (auto e = regles.incoherence()) faute("registre incohérent", e->texte());
        std::set<std::uint64_t> vivantes;
        for (const auto& [n, f] : regles.fiches()) {
            if (f.lien && !ouverts.count(f.lien)) faute("machine sur une connexion fermée", n);
            for (const auto& [id, a] : f.appuis) {
                if (acceptes.count(a.numero) == 0 || acceptes.at(a.numero) != id) faute("appui non accepté", id);
                auto fini = finis.find(a.numero);
                if (a.terminal()) {
                    auto maintenantFini = std::tuple{a.etape, a.detail, a.a};
                    if (fini == finis.end()) {
                        finis.emplace(a.numero, maintenantFini);
                    } else if (fini->second != maintenantFini) {
                        faute("appui fini qui change", id);
                    }
                } else if (fini != finis.end()) {
                    faute("appui fini qui reprend", id);
                }
                // One armed deadline while the press waits on one, none otherwise.
                auto armee = armees.find(a.numero);
                if (a.echeance) {
                    vivantes.insert(a.numero);
                    if (armee == armees.end() || std::get<0>(armee->second) != *a.echeance)
                        faute("appui sans son échéance", id);
                } else if (armee != armees.end()) {
                    faute("échéance d'un appui qui n'en attend pas", id);
                }
                if (!a.terminal() && a.transmis && !a.echeance) faute("appui transmis sans échéance", id);
            }
        }
        if (vivantes.size() != armees.size()) faute("échéance armée sans appui");
        auto vue = regles.vue(maintenant);
        for (const auto& m : vue) {
            const auto& f = regles.fiches().at(m.Nom);
            if (m.Joignable != (f.lien != 0)) faute("vue joignable", m.Nom);
            if (m.Touches && m.Touches->size() > tabloire::protocole::touchesMaximum) faute("trop de touches montrées", m.Nom);
            if (m.Touches.has_value() == f.touches.empty()) faute("touches montrées", m.Nom);
            std::vector<std::string_view> textes{m.Nom, m.Erreur, m.Refus};
            static const std::vector<tabloire::machines::Touche> aucune;
            for (const auto& t : m.Touches ? *m.Touches : aucune) {
                if (!t.Retour.empty() && t.Retour != "depose" && t.Retour != "pris" && t.Retour != "fait" &&
                    t.Retour != "echoue" && t.Retour != "sans-nouvelles")
                    faute("retour inconnu", t.Retour);
                auto a = f.appuis.find(t.ID);
                if (a != f.appuis.end() && !a->second.terminal() && t.Retour != tabloire::plateforme::texte(a->second.etape))
                    faute("appui en cours que la vue ne montre pas", t.ID);
                textes.insert(textes.end(), {t.ID, t.Libelle, t.Emoji, t.Dernier, t.DernierDetail, t.RetourDetail});
            }
            for (std::string_view t : textes) fuzz::texte(t);
        }
        if (!relire) return;  // the costly part, once at the end
        fuzz::relire(vue);
    }

    void terminer() {
        while (!retenus.empty()) transmettre(false);
        finir();
        echoirDues();
        verifier(true);
        for (const auto& m : regles.vue(maintenant)) {
            if (m.Joignable) faute("machine encore joignable après la fermeture", m.Nom);
        }
        if (envoyes.size() != acceptes.size()) faute("appui accepté jamais écrit");
        if (!ouverts.empty()) faute("connexion restée ouverte");
        for (const auto& [n, f] : regles.fiches()) {
            for (const auto& [id, a] : f.appuis) {
                if (!a.terminal()) faute("appui sans fin après la fermeture", id);
            }
        }
    }
};

std::uint8_t octet(std::string_view s, std::size_t i) {
    return i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t n) {
    if (n == 0) return 0;
    std::string_view reste(reinterpret_cast<const char*>(octets) + 1, n - 1);
    Essai essai(octets[0]);
    essai.saluer(0);
    essai.verifier();
    while (!reste.empty()) {
        auto fin = reste.find('\n');
        std::string_view ligne = reste.substr(0, fin);
        reste = fin == std::string_view::npos ? std::string_view{} : reste.substr(fin + 1);
        essai.maintenant += 1s;
        switch (ligne.empty() ? 0 : ligne[0]) {
            case '\x01': essai.appuyer(ligne.substr(1)); break;
            case '\x02':
                if (!essai.armees.empty()) {
                    auto it = essai.armees.begin();
                    std::advance(it, octet(ligne, 1) % essai.armees.size());
                    auto [numero, armee] = *it;
                    if (std::get<1>(armee) > essai.maintenant) essai.maintenant = std::get<1>(armee);
                    essai.echoir(numero, std::get<0>(armee));
                }
                break;
            case '\x03': {
                std::uint64_t numero = octet(ligne, 1);
                if (!essai.armees.count(numero)) {
                    Decisions d = essai.regles.echeance(numero, static_cast<Etape>(octet(ligne, 2) % 5), essai.maintenant);
                    if (!d.actions.empty() || d.change) faute("échéance non armée qui décide");
                }
                break;
            }
            case '\x04': essai.finir(); break;
            case '\x05':
                if (essai.connexions > 4 * reconnexionsMaximum) break;
                essai.saluer(octet(ligne, 1));
                break;
            case '\x06': essai.transmettre(octet(ligne, 1) & 1); break;
            default: {
                if (!essai.courant) {
                    if (essai.connexions > reconnexionsMaximum) break;
                    essai.saluer(0);
                }
                auto m = tabloire::protocole::LireMessage(ligne);
                if (!m) {
                    essai.executer(essai.regles.couper(essai.courant, m.erreur().texte(), essai.maintenant));
                } else {
                    essai.executer(essai.regles.recevoir(essai.courant, *m, essai.maintenant));
                }
            }
        }
        essai.echoirDues();
        essai.verifier();
    }
    essai.terminer();
    return 0;
}
