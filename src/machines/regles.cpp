/*
 * Keeps the state of the remote machines and turns events about them (a greeting, a message, a
 * press, an ended write, a deadline, a lost connection) into lists of actions, without touching a
 * socket or a timer itself. A connection takes its number from `ouvrir`, is admitted by `saluer`,
 * feeds `recevoir` and leaves through `finir`. A press goes from `appuyer` to `transmis`, which
 * arms its first deadline, then to a report or to `echeance`. The current instant is a parameter
 * throughout, and nothing here locks, so calls must not overlap. `vue` builds the picture to
 * display and `incoherence` checks the invariants.
 */
#include "machines/regles.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "plateforme/texte.hpp"

namespace tabloire::machines {

using plateforme::Erreur;
using plateforme::guillemets;

namespace {

// One year, 31536000 seconds: the ceiling `poserEtat` puts on an age reported by a machine.
constexpr std::int64_t ageMaximum = 365 * 24 * 3600;  // seconds

std::string ligneRefus(std::string raison) {
    protocole::Message m;
    m.Type = protocole::TypeMessage::refus;
    m.Raison = std::move(raison);
    return protocole::ligneDe(m);
}

}  // namespace

// A terminal press takes no further report and must hold no deadline; `depose` and `pris` are the
// stages still waiting for something.
bool Regles::Appui::terminal() const {
    return etape == Etape::fait || etape == Etape::echoue || etape == Etape::sansNouvelles;
}

const protocole::Touche* Regles::Fiche::touche(std::string_view id) const {
    for (const auto& t : touches) {
        if (t.ID == id) return &t;
    }
    return nullptr;
}

Regles::Regles(Jetons j, Durees d) : jetons(std::move(j)), durees(std::move(d)) {}

// Increments before returning, because 0 in a record's `lien` means that the machine has no
// connection.
Lien Regles::ouvrir() { return ++lien_; }

// Finds or creates the record. Its `nom` is set at creation alone and must stay equal to the map
// key, which `incoherence` verifies.
Regles::Fiche& Regles::fiche(const std::string& nom) {
    auto [it, neuve] = fiches_.try_emplace(nom);
    if (neuve) it->second.nom = nom;
    return it->second;
}

// Null for a connection not admitted. A replaced connection still finds its machine's record here
// until `finir` removes it from `admis_`, so callers must compare `lien` before changing anything.
Regles::Fiche* Regles::ficheDe(Lien lien) {
    auto it = admis_.find(lien);
    if (it == admis_.end()) return nullptr;
    return &fiches_.at(it->second);
}

// Admitted, and still the connection its machine uses: both are needed, since a replaced
// connection passes the first test but not the second.
bool Regles::courant(Lien lien) const {
    auto it = admis_.find(lien);
    return it != admis_.end() && fiches_.at(it->second).lien == lien;
}

// A press in progress shows without limit; an ended one shows for a time counted from its end. The
// comparison is strict, so at exactly `montreFait` the press is already hidden, which is when the
// `Rappeler` asked by `terminer` falls due.
bool Regles::visible(const Appui& a, Instant t) const {
    if (!a.terminal()) return true;
    auto ecoule = t - a.a;
    return ecoule < (a.etape == Etape::fait ? durees.montreFait : durees.montreEchec);
}

// Handles the first message of a connection: either a refusal followed by a close, or admission as
// the machine's connection. The type is checked before the version, and the version before the
// token, so the first failure gives the reason.
Decisions Regles::saluer(Lien lien, const protocole::Message& m, Instant t, const std::string& pair) {
    Decisions d;
    std::optional<std::string> raison;
    std::string_view genre;  // of the refusal, whatever its details: one key per kind
    auto attendu = jetons.find(m.Machine);
    if (m.Type != protocole::TypeMessage::bonjour) {
        raison = "le premier message doit être bonjour";
        genre = "bonjour";
    } else if (m.Protocole != protocole::Version) {
        raison = fmt::format("protocole {}, l'écran parle le {}", m.Protocole, protocole::Version);
        // An unknown machine and a wrong token get the same reason.
        genre = "protocole";
    } else if (attendu == jetons.end() || !plateforme::egauxEnTempsConstant(m.Jeton, attendu->second)) {
        raison = "jeton refusé";
        genre = "jeton";
    }
    if (raison) {
        // Only a configured machine gets a record, so refused greetings under unknown names do not
        // make `fiches_` grow.
        if (attendu != jetons.end()) {
            Fiche& f = fiche(m.Machine);
            // A connected machine keeps its connection and its record; the
            // same refusal again shows nothing new.
            std::string refus = borner(*raison);
            if (!f.lien && f.refus != refus) {
                f.refus = std::move(refus);
                d.change = true;
                d.parRefus = true;
            }
        }
        // The second text is the key of the note: greetings in versions 2 and 3 from the same
        // `pair` differ in their message but share one key, ending in "protocole".
        d.actions.push_back(Noter{fmt::format("machines : {} refusée : {}", guillemets(m.Machine, 40), *raison),
                                  fmt::format("{} {}", pair, genre)});
        // Queued before the close, so that the peer can learn why it is refused.
        d.actions.push_back(Envoyer{lien, ligneRefus(*raison)});
        d.actions.push_back(Fermer{lien});
        return d;
    }
    Fiche& f = fiche(m.Machine);
    // The replaced connection's reading fails once closed, and its end, no
    // longer the machine's connection, changes nothing.
    if (f.lien) d.actions.push_back(Fermer{f.lien});
    // Keys, states and presses are left as they were, so a machine that reconnects finds its
    // record again, and a press still in progress can be reported over the new connection.
    f.lien = lien;
    f.depuis = t;
    f.refus.clear();
    admis_[lien] = f.nom;
    protocole::Message bienvenue;
    bienvenue.Type = protocole::TypeMessage::bienvenue;
    bienvenue.Protocole = protocole::Version;
    d.actions.push_back(Envoyer{lien, protocole::ligneDe(bienvenue), true});
    d.change = true;
    return d;
}

// Dispatches a message of an admitted connection; one from any other connection gives empty
// decisions. A replaced connection may still deliver lines, but `actuel` keeps them from altering
// the record.
Decisions Regles::recevoir(Lien lien, const protocole::Message& m, Instant t) {
    Decisions d;
    Fiche* f = ficheDe(lien);
    if (!f) return d;
    const bool actuel = f->lien == lien;
    using protocole::TypeMessage;
    if (const auto type = m.Type.valeur()) {
        switch (*type) {
            case TypeMessage::etat:
                if (actuel) poserEtat(*f, m, t, d);
                return d;
            case TypeMessage::touches:
                // Checked before `actuel`: a faulty list cuts even a replaced connection, and the
                // keys already held stay untouched.
                if (auto faute = protocole::VerifierTouches(m.Touches)) return couper(lien, faute->texte(), t);
                if (actuel) poserTouches(*f, m.Touches, m.Erreur, d);
                return d;
            case TypeMessage::battement: return d;
            case TypeMessage::compteRendu:
                if (actuel) rendreCompte(*f, m, t, d);
                return d;
            case TypeMessage::bonjour:
            case TypeMessage::bienvenue:
            case TypeMessage::refus:
            case TypeMessage::appui: break;
        }
    }
    // Unknown, or not a machine's to send once welcomed.
    d.actions.push_back(
        Noter{fmt::format("machines : {} : type {} ignoré", guillemets(f->nom, 40), guillemets(m.Type.texte(), 40)), {}});
    return d;
}

// Refuses an admitted connection in mid-course. It neither closes nor forgets it: the record keeps
// its `lien` and its presses until `finir`. A replaced connection is only marked and noted, so the
// reason shown for the machine does not come from it.
Decisions Regles::couper(Lien lien, const std::string& raison, Instant) {
    Decisions d;
    Fiche* f = ficheDe(lien);
    if (!f) return d;
    d.coupee = true;
    if (f->lien == lien) {
        d.actions.push_back(Envoyer{lien, ligneRefus(raison)});
        f->refus = borner(raison);
    }
    d.actions.push_back(Noter{fmt::format("machines : {} coupée : {}", guillemets(f->nom, 40), raison), {}});
    return d;
}

Decisions Regles::finir(Lien lien, const std::string& raison, Instant t) {
    Decisions d;
    // Looked up before the erase, which would make `ficheDe` return null. A second call for the
    // same connection therefore does nothing.
    Fiche* f = ficheDe(lien);
    admis_.erase(lien);
    if (!f || f->lien != lien) return d;
    d.actions.push_back(Fermer{lien});
    f->lien = 0;
    f->depuis = t;
    for (auto& [id, a] : f->appuis) {
        // No report can arrive without a connection, so presses in progress end here and their
        // deadlines are withdrawn. Presses already ended keep their outcome and their instant.
        if (!a.terminal()) terminer(a, Etape::sansNouvelles, "machine injoignable", t, d, false);
    }
    d.actions.push_back(Noter{fmt::format("machines : {} déconnectée : {}", guillemets(f->nom, 40), raison), {}});
    d.change = true;
    return d;
}

// Ends press `a`, withdrawing its deadline. The screen is told now and, with
// `rappel`, once more when the press stops showing.
void Regles::terminer(Appui& a, Etape etape, std::string detail, Instant t, Decisions& d, bool rappel) {
    a.etape = etape;
    a.detail = std::move(detail);
    a.a = t;
    // Cancels only a deadline that is set; clearing it keeps the rule that an ended press waits
    // for nothing.
    if (a.echeance) {
        d.actions.push_back(Annuler{a.numero});
        a.echeance.reset();
    }
    if (rappel) d.actions.push_back(Rappeler{etape == Etape::fait ? durees.montreFait : durees.montreEchec});
    d.change = true;
}

// Replaces the whole key list, which must already have passed `VerifierTouches`. States and
// presses of keys still declared survive; those of dropped keys go, so that both maps refer to
// declared keys alone.
void Regles::poserTouches(Fiche& f, std::vector<protocole::Touche> touches, const std::string& erreur,
                          Decisions& d) {
    f.touches = std::move(touches);
    f.erreur = borner(erreur);
    f.empreintes.clear();
    f.icones.clear();
    // These views point into the IDs of `f.touches`, which must not be altered while the set is in
    // use.
    std::set<std::string_view> declarees;
    for (auto& t : f.touches) {
        declarees.insert(t.ID);
        if (t.Icone.PNG.empty()) continue;
        // Computed before the bytes are moved away. Two keys with the same image get the same
        // fingerprint and share one entry: the first gives its bytes, the second just drops its
        // copy.
        std::string e = empreinte(t.Icone.PNG);
        f.empreintes[t.ID] = e;
        auto& icone = f.icones[e];
        if (!icone) icone = std::make_shared<const plateforme::json::Octets>(std::move(t.Icone.PNG));
        plateforme::json::Octets().swap(t.Icone.PNG);  // the bytes live once, in `icones`
    }
    std::erase_if(f.etats, [&](const auto& e) { return !declarees.count(e.first); });
    std::erase_if(f.appuis, [&](const auto& a) {
        if (declarees.count(a.first)) return false;
        // The press is about to vanish, so its deadline is withdrawn with it; a later report
        // bearing its number finds nothing.
        if (a.second.echeance) d.actions.push_back(Annuler{a.second.numero});
        return true;
    });
    d.change = true;
}

// Merges a partial state: a member absent from the message keeps its former value. A key that is
// not declared is ignored, which keeps `etats` within the key list.
void Regles::poserEtat(Fiche& f, const protocole::Message& m, Instant t, Decisions& d) {
    if (!f.touche(m.ID)) return;
    Etat& e = f.etats[m.ID];
    if (m.Ouverte) e.ouverte = *m.Ouverte;
    if (m.EnCours) e.enCours = *m.EnCours;
    if (m.Dernier) {
        protocole::Issue i = *m.Dernier;
        // The issue is kept as text, bounded, even when it is not one of the known values.
        i.Issue = borner(i.Issue.texte());
        i.Detail = borner(i.Detail);
        i.Age = std::clamp<std::int64_t>(i.Age, 0, ageMaximum);
        // Stored as an instant so that the age keeps growing: an outcome received at second 1000
        // with age 30 is dated 970, and `vue` at second 1010 gives 40. The clamp before it turns a
        // negative age into 0.
        e.dernierA = t - std::chrono::seconds(i.Age);
        e.dernier = std::move(i);
    }
    d.change = true;
}

// Records a press and asks for its sending. An unknown machine or key gives one error, a machine
// without connection another, and neither changes the state.
AppuiDepose Regles::appuyer(const std::string& nom, const std::string& id, Instant t) {
    auto it = fiches_.find(nom);
    if (it == fiches_.end() || !it->second.touche(id))
        return {Erreur(ErrInconnue).envelopper("", fmt::format(" : {} / {}", nom, id)), {}};
    Fiche& f = it->second;
    if (!f.lien) return {Erreur(ErrInjoignable).envelopper("", " : " + nom), {}};
    Decisions d;
    // A press on a key replaces the one before; that one's deadline goes.
    auto ancien = f.appuis.find(id);
    if (ancien != f.appuis.end() && ancien->second.echeance) d.actions.push_back(Annuler{ancien->second.numero});
    // Numbers are shared by all machines. The replaced press loses its number with its entry, so
    // its late report or deadline cannot touch the new one.
    std::uint64_t n = ++numero_;
    // No deadline yet: `transmis` arms it once the write has ended, so time spent waiting to be
    // written is not counted.
    f.appuis[id] = Appui{n, Etape::depose, {}, t, false, std::nullopt};
    protocole::Message m;
    m.Type = protocole::TypeMessage::appui;
    m.Numero = n;
    m.Touche = id;
    d.actions.push_back(Envoyer{f.lien, protocole::ligneDe(m), false, n});
    d.change = true;
    return {n, std::move(d)};
}

namespace {

// Scans all the presses of all the machines. The pointer leads into the map and holds until that
// press is erased.
template <typename Fiches>
auto trouver(Fiches& fiches, std::uint64_t numero) -> decltype(&fiches.begin()->second.appuis.begin()->second) {
    for (auto& [nom, f] : fiches) {
        for (auto& [id, a] : f.appuis) {
            if (a.numero == numero) return &a;
        }
    }
    return nullptr;
}

}  // namespace

// Takes the result of writing a press. Nothing happens if the press was replaced, has ended (its
// connection was lost, say), or was already reported as taken, since its later deadline must not
// be overwritten.
Decisions Regles::transmis(std::uint64_t numero, const plateforme::Echec& echec, Instant t) {
    Decisions d;
    Appui* a = trouver(fiches_, numero);
    if (!a || a->transmis || a->terminal()) return d;
    if (echec) {
        if (a->etape == Etape::depose) terminer(*a, Etape::sansNouvelles, "non transmis", t, d);
        return d;
    }
    a->transmis = true;
    a->echeance.emplace(Etape::depose);  // (assigned, g++ 12 under ThreadSanitizer warns of an overflow that is not)
    d.actions.push_back(Armer{numero, Etape::depose, durees.Pris});
    return d;
}

// The stage must match as well as the number: a deadline armed for `depose` that fires after the
// machine answered `pris` is stale and is ignored.
Decisions Regles::echeance(std::uint64_t numero, Etape attendue, Instant t) {
    Decisions d;
    Appui* a = trouver(fiches_, numero);
    // A deadline withdrawn too late to stop it changes nothing.
    if (!a || a->echeance != attendue || a->etape != attendue) return d;
    // Cleared first so that `terminer` does not ask to cancel a deadline that has just fired.
    a->echeance.reset();
    terminer(*a, Etape::sansNouvelles, {}, t, d);
    return d;
}

// Applies a machine's report to the press of that number, looked up among this machine's own
// presses. An ended press ignores it, so a "fait" after the deadline changes nothing. "fait" or
// "echoue" is accepted without a "pris" before it.
void Regles::rendreCompte(Fiche& f, const protocole::Message& m, Instant t, Decisions& d) {
    auto it = std::find_if(f.appuis.begin(), f.appuis.end(),
                           [&](const auto& a) { return a.second.numero == m.Numero; });
    if (it == f.appuis.end() || it->second.terminal()) return;
    const std::string& id = it->first;
    Appui& a = it->second;
    using protocole::IssueAppui;
    const auto issue = m.Issue.valeur();
    if (!issue) {
        d.actions.push_back(Noter{fmt::format("machines : {} : compte rendu {} d'issue {} inconnue",
                                              guillemets(f.nom, 40), m.Numero, guillemets(m.Issue.texte(), 40)), {}});
        return;
    }
    switch (*issue) {
        case IssueAppui::fait: terminer(a, Etape::fait, borner(m.Detail), t, d); return;
        case IssueAppui::echoue: terminer(a, Etape::echoue, borner(m.Detail), t, d); return;
        case IssueAppui::pris: {
            // A press taken again keeps the deadline it was given the first time.
            a.transmis = true;  // its report may come before its write is known to have ended
            if (a.etape != Etape::pris) {
                const protocole::Touche* k = f.touche(id);
                auto delai = durees.Application;
                // A command gets its own delay plus the margin: with `Delai` 30 and a margin of 5
                // seconds, the deadline is 35 seconds away. Other keys get `durees.Application`.
                if (k && k->Genre == protocole::GenreTouche::commande)
                    delai = durees.Marge + std::chrono::seconds(k->Delai);
                // The deadline for being taken gives way to the one for finishing; the old one
                // exists only if the write was already known to have ended.
                if (a.echeance) d.actions.push_back(Annuler{a.numero});
                a.echeance = Etape::pris;
                d.actions.push_back(Armer{a.numero, Etape::pris, delai});
            }
            a.etape = Etape::pris;
            a.a = t;
            d.change = true;
            return;
        }
    }
}

// Looks for a fingerprint across all machines, null if none holds it. The shared pointer keeps the
// bytes alive for the caller even if `poserTouches` then clears the icons.
std::shared_ptr<const plateforme::json::Octets> Regles::icone(std::string_view e) const {
    for (const auto& [nom, f] : fiches_) {
        auto it = f.icones.find(std::string(e));
        if (it != f.icones.end()) return it->second;
    }
    return nullptr;
}

// Builds a copy for display and changes nothing, so it can be called at any instant; ages and
// visibility are worked out against `maintenant`.
std::vector<Machine> Regles::vue(Instant maintenant) const {
    std::vector<Machine> vue;
    vue.reserve(fiches_.size());
    // The map keeps its names in byte order.
    for (const auto& [nom, f] : fiches_) {
        Machine m;
        m.Nom = nom;
        m.Joignable = f.lien != 0;
        if (f.depuis) m.Depuis = maintenant - *f.depuis;
        m.Erreur = f.erreur;
        m.Refus = f.refus;
        // `Touches` stays unset for a machine with no keys, rather than holding an empty list.
        if (!f.touches.empty()) {
            auto& touches = m.Touches.emplace();
            touches.reserve(f.touches.size());
            for (const auto& t : f.touches) {
                Touche v;
                v.ID = t.ID;
                v.Libelle = t.Libelle;
                v.Genre = t.Genre.texte();
                v.Emoji = t.Icone.Emoji;
                if (auto e = f.empreintes.find(t.ID); e != f.empreintes.end()) v.Icone = e->second;
                v.Confirmer = t.Confirmer;
                if (auto e = f.etats.find(t.ID); e != f.etats.end()) {
                    v.Ouverte = e->second.ouverte;
                    v.EnCours = e->second.enCours;
                    if (e->second.dernier) {
                        v.Dernier = e->second.dernier->Issue.texte();
                        v.DernierDetail = e->second.dernier->Detail;
                        v.DernierAge = maintenant - e->second.dernierA;
                    }
                }
                // An ended press past its time is skipped here, not erased: it stays in the record
                // until another press replaces it or its key is dropped.
                if (auto a = f.appuis.find(t.ID); a != f.appuis.end() && visible(a->second, maintenant)) {
                    v.Retour = plateforme::texte(a->second.etape);
                    v.RetourDetail = a->second.detail;
                }
                touches.push_back(std::move(v));
            }
        }
        vue.push_back(std::move(m));
    }
    return vue;
}

// Returns the first broken invariant, or nothing when all hold. It recomputes the fingerprint of
// the stored icons, so its cost grows with their size.
plateforme::Echec Regles::incoherence() const {
    // Declared outside the loop because a press number must be unique across machines, not just
    // within one.
    std::set<std::uint64_t> numeros;
    for (const auto& [nom, f] : fiches_) {
        auto faute = [&nom = nom](std::string quoi) { return Erreur(fmt::format("{} : {}", guillemets(nom, 40), quoi)); };
        if (f.nom != nom) return faute("fiche sous un autre nom");
        if (f.touches.size() > protocole::touchesMaximum) return faute(fmt::format("{} touches", f.touches.size()));
        if (f.lien && !courant(f.lien)) return faute(fmt::format("connexion {} qui n'est pas admise", f.lien));
        for (const auto& t : f.touches) {
            // The bytes live in `icones` alone.
            if (!t.Icone.PNG.empty()) return faute(fmt::format("touche {} qui garde son PNG", t.ID));
        }
        for (const auto& [id, e] : f.empreintes) {
            if (!f.touche(id)) return faute(fmt::format("empreinte de la touche {} non déclarée", id));
            auto icone = f.icones.find(e);
            if (icone == f.icones.end() || !icone->second)
                return faute(fmt::format("empreinte {} de la touche {} sans icône", e, id));
            if (empreinte(*icone->second) != e) return faute(fmt::format("icône {} d'une autre empreinte", e));
        }
        for (const auto& [e, png] : f.icones) {
            bool tenue = std::any_of(f.empreintes.begin(), f.empreintes.end(),
                                     [&e = e](const auto& p) { return p.second == e; });
            if (!tenue) return faute(fmt::format("icône {} qu'aucune touche ne tient", e));
        }
        for (const auto& [id, a] : f.appuis) {
            if (!f.touche(id)) return faute(fmt::format("appui {} sur la touche {} non déclarée", a.numero, id));
            if (a.numero == 0 || a.numero > numero_) return faute(fmt::format("appui numéroté {}", a.numero));
            if (!numeros.insert(a.numero).second) return faute(fmt::format("appui {} en double", a.numero));
            if (!f.lien && !a.terminal())
                return faute(fmt::format("appui {} « {} » sans connexion", a.numero, plateforme::texte(a.etape)));
            if (a.terminal() && a.echeance) return faute(fmt::format("appui {} fini qui attend une échéance", a.numero));
            // A press not yet transmitted may lack a deadline. Once transmitted and not ended, it
            // must hold one for its current stage; an empty `echeance` compares unequal and fails
            // too.
            if (!a.terminal() && a.transmis && a.echeance != a.etape)
                return faute(fmt::format("appui {} « {} » sans son échéance", a.numero, plateforme::texte(a.etape)));
        }
        for (const auto& [id, e] : f.etats) {
            if (!f.touche(id)) return faute(fmt::format("état de la touche {} non déclarée", id));
        }
    }
    return std::nullopt;
}

}  // namespace tabloire::machines
