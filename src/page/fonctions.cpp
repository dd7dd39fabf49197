/*
 * Pure functions that turn the view's data into the words, class names, styles and numbers a page
 * is made of. None keeps state, so they can be called in any sequence. Missing data arrives as a
 * negative figure, an empty optional or an empty text, and has an answer of its own. The three
 * functions on a machine key read the same `Retour` text through `retourDe`.
 */
#include "page/fonctions.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>


namespace tabloire::page {

namespace {

const char* texteBooleen(bool b) { return b ? "true" : "false"; }

}  // namespace

// The cost enters with two decimals, as the window shows it, so a change too small to be seen
// leaves the signature alone. A field shown but left out here could change without `data-sig`
// changing.
std::string signatureFenetre(const Fenetre& f) {
    std::string s = fmt::format("{}|{}|{}|{}|{}|{}|{}|{:.2f}|{}|{}|{}|{}|{}", f.Projet, f.Teinte, f.Branche,
                                texteBooleen(f.Devant), f.Contexte, f.CinqHeures, f.SeptJours, f.Cout, f.Duree,
                                f.Modele, f.Effort, f.SessionVue, f.TestsQuand);
    // Unknown tests add nothing while green ones add "|false", so the two states have different
    // signatures.
    if (f.TestsRouges) s.append("|").append(texteBooleen(*f.TestsRouges));
    if (f.Onglets) {
        for (const Onglet& o : *f.Onglets) {
            s.append("|").append(o.Role).append("|").append(texteBooleen(o.Occupe)).append("|").append(o.Depuis);
        }
    }
    return s;
}

std::string classeJauge(std::int64_t p) {
    if (p >= 85) return "chaud";
    if (p >= 60) return "tiede";
    return {};
}

std::int64_t borne(std::int64_t p) { return p < 0 ? 0 : p > 100 ? 100 : p; }

bool absent(std::int64_t p) { return p < 0; }

bool deref(const std::optional<bool>& b) { return b.value_or(false); }

bool couleurSure(std::string_view s) {
    // The size is tested first, so `front()` is not reached on an empty text. With hexadecimal
    // digits alone after the "#", no quote or semicolon can end the style early.
    if ((s.size() != 4 && s.size() != 7) || s.front() != '#') return false;
    for (char c : s.substr(1)) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

StyleDeConfiance teinteMusique(const std::optional<Morceau>& m) {
    if (!m) return {};
    // The dark colour stands in for an empty accent only: an accent that is present but malformed
    // gives no style at all.
    const std::string& couleur = m->Palette.Accent.empty() ? m->Palette.Sombre : m->Palette.Accent;
    if (!couleurSure(couleur)) return {};
    return {"--teinte-musique: " + couleur + ";"};
}

std::string debit(double o) {
    if (o < 0) return "—";
    if (o < 1000) return fmt::format("{:.0f} o/s", o);
    if (o < 1000000) return fmt::format("{:.0f} ko/s", o / 1000);
    std::string s = fmt::format("{:.1f} Mo/s", o / 1000000);
    // fmt writes a point whatever the locale, hence the swap: 1234567 gives "1.2 Mo/s", then "1,2
    // Mo/s".
    if (auto point = s.find('.'); point != std::string::npos) s[point] = ',';
    return s;
}

std::int64_t partReseau(const Systeme& s) {
    if (!(s.Lien > 0) || s.Recu < 0 || s.Emis < 0) return -1;
    // The busier direction alone counts, and the 0.5 makes the later truncation round to nearest:
    // 300 received and 126 sent on a link of 1000 give 30.5, so 30.
    double part = std::max(s.Recu, s.Emis) * 100 / s.Lien + 0.5;
    // Clamped before the conversion, which a value out of range (or not a
    // number) would make undefined.
    if (!(part >= 0)) return 0;
    if (part >= 100) return 100;
    return static_cast<std::int64_t>(part);
}

std::string pageAuRepos(const Vue& v) { return v.Morceau && v.Morceau->Joue ? "musique" : "projets"; }

std::int64_t agentsOccupes(const Vue& v) {
    // A stale state counts as no busy agent, even if its tabs still say otherwise.
    if (!v.EtatFrais || !v.Etat || !v.Etat->Fenetres) return 0;
    std::int64_t n = 0;
    for (const Fenetre& f : *v.Etat->Fenetres) {
        if (!f.Onglets) continue;
        for (const Onglet& o : *f.Onglets) n += o.Role == "agent" && o.Occupe;
    }
    return n;
}

std::int64_t colonnes(std::int64_t n) { return n <= 1 ? 1 : n > 4 ? 4 : n; }

std::string arrondi(double x) { return fmt::format("{:.0f}", x); }

std::string progression(const std::optional<Morceau>& m) {
    if (!m) return "0";
    double p = m->Progression();
    // Written as a negation so that a NaN, which fails every comparison, becomes 0 as well.
    if (!(p >= 0)) p = 0;
    return fmt::format("{:.1f}", 100 * std::min(p, 1.0));
}

std::string minutes(double s) {
    std::int64_t n = 0;
    if (s > 0) {
        // The largest 64-bit integer rounds up to 2^63 as a double, one past the range, so
        // equality must take the clamped branch too. Otherwise 3725.9 is cut to 3725 and reads
        // "62:05"; a negative or NaN input stays at "0:00".
        n = s >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : static_cast<std::int64_t>(s);
    }
    return fmt::format("{}:{:02}", n / 60, n % 60);
}

std::string etatSpectre(const Vue& v) {
    if (!v.MusiqueErreur.empty()) return "erreur";
    if (!v.Morceau) return "muet";
    return v.Morceau->Joue ? "joue" : "pause";
}

std::string nomEnceinte(std::string_view id, const std::vector<Enceinte>& enceintes) {
    for (const Enceinte& e : enceintes) {
        if (e.ID == id) return e.Nom;
    }
    return {};
}

std::int64_t moins(std::int64_t a, std::int64_t b) {
    // Wraps like the machine's integers rather than overflow.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

bool injoignable(const Vue& v) {
    for (const machines::Machine& m : v.Machines) {
        if (!m.Joignable) return true;
    }
    return false;
}

std::string avecDetail(std::string texte, std::string_view detail) {
    if (!detail.empty()) texte.append(" · ").append(detail);
    return texte;
}

namespace {

// The view carries the wire texts; the page decides on their values.
std::optional<machines::Etape> retourDe(const machines::Touche& t) { return plateforme::lire<machines::Etape>(t.Retour); }
std::optional<protocole::IssueAppui> dernierDe(const machines::Touche& t) {
    return plateforme::lire<protocole::IssueAppui>(t.Dernier);
}

}  // namespace

// The order is the rule: a failed or silent current press comes before `EnCours`, which comes
// before the last known result. `classeStatut` tests in the same order, and a change to one must
// be made in the other or the colour will contradict the words.
std::string statutTouche(const machines::Touche& t) {
    using machines::Etape;
    using protocole::IssueAppui;
    const auto retour = retourDe(t);
    if (retour == Etape::sansNouvelles) return avecDetail("sans nouvelles", t.RetourDetail);
    if (retour == Etape::echoue) return avecDetail("échoué", t.RetourDetail);
    if (t.EnCours) return "en cours…";
    const auto dernier = dernierDe(t);
    if (dernier == IssueAppui::fait) return "fait · " + duree(t.DernierAge);
    // The inner call drops an empty detail, so the line reads "échoué · 3 min" without a doubled
    // separator.
    if (dernier == IssueAppui::echoue) return avecDetail(avecDetail("échoué", t.DernierDetail), duree(t.DernierAge));
    return {};
}

std::string classeStatut(const machines::Touche& t) {
    using machines::Etape;
    using protocole::IssueAppui;
    const auto retour = retourDe(t);
    if (retour == Etape::sansNouvelles || retour == Etape::echoue) return "rouge";
    if (t.EnCours) return {};
    const auto dernier = dernierDe(t);
    if (dernier == IssueAppui::fait) return "vert";
    if (dernier == IssueAppui::echoue) return "rouge";
    return {};
}

std::string anneau(const machines::Touche& t) {
    const auto retour = retourDe(t);
    if (!retour) return {};
    // No default label, so a compiler can warn when `Etape` gains a value that is not handled
    // here.
    switch (*retour) {
        case machines::Etape::fait: return "fait";
        case machines::Etape::pris: return "pris";
        case machines::Etape::depose: return "attente";
        case machines::Etape::echoue:
        case machines::Etape::sansNouvelles: return "echec";
    }
    return {};
}

}  // namespace tabloire::page
