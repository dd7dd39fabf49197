/*
 * Writes the dashboard's HTML in document order into one Document, which rendrePage creates and
 * passes by reference down to the smallest helper. The view is only read, so the order of the
 * calls is the order of the markup, and an element opened in one place must be closed before its
 * sibling starts. Fixed markup goes through balisage, while data goes through the texte and
 * attribut families. Attributes have to be written while the start tag is still open, that is
 * before fin or before the literal that ends the tag. Missing data selects another branch, such as
 * a dash, a message or an inert key, instead of stopping the render.
 */
#include "page/page.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "page/feuille_de_style.hpp"
#include "page/fonctions.hpp"
#include "page/script.hpp"
#include "plateforme/html/html.hpp"

namespace tabloire::page {

namespace {

using plateforme::html::Balisage;
using plateforme::html::Document;

// Past these counts the row shows a "+n" badge: the panel holds no more.
constexpr std::size_t favorisVisibles = 7;
constexpr std::size_t touchesVisibles = 15;

// An element of one class holding a text.
void texteDans(Document& d, Balisage balise, Balisage classe, std::string_view t) {
    d.ouvrir(balise);
    d.attribut("class", classe.texte());
    d.fin();
    d.texte(t);
    d.fermer(balise);
}

// An empty element of one class (a dot, a layer, a track).
void videDe(Document& d, Balisage balise, std::string_view classe) {
    d.ouvrir(balise);
    d.attribut("class", classe);
    d.fin();
    d.fermer(balise);
}

// Callers with a condition pass it as avec; those with a computed class pass true and rely on the
// empty test, so classes("meteo", true, "") gives "meteo" with no trailing space.
std::string classes(std::string_view base, bool avec, std::string_view plus) {
    std::string s(base);
    if (avec && !plus.empty()) s.append(" ").append(plus);
    return s;
}

// Opens a button; an inert one is disabled and says so by its class.
void ouvrirTouche(Document& d, std::string_view classe, bool vivante) {
    // The start tag is left open on return: the caller adds its own attributes, calls fin, and
    // closes the button after the content.
    d.ouvrir("button");
    d.attribut("type", "button");
    d.attribut("class", classes(classe, !vivante, "inerte"));
    if (!vivante) d.attribut("disabled", "");
}

// The feedback ring of a music key: the script owns it.
void anneauClient(Document& d) {
    d.ouvrir("span");
    d.attribut("class", "retour");
    d.attribut("data-client");
    d.fin();
    d.fermer("span");
}

// One drawing of the icon table. The path data is written as markup, so it has to stay a fixed
// literal and never come from the view.
struct Forme {
    std::string_view nom;
    Balisage chemin;
};

constexpr Forme formes[] = {
    {"precedent", "M6 5h2v14H6zM20 5v14L9 12z"},
    {"suivant", "M16 5h2v14h-2zM4 5l11 7-11 7z"},
    {"lecture", "M7 4v16l13-8z"},
    {"pause", "M6 4h4v16H6zM14 4h4v16h-4z"},
    {"moins", "M4 11h16v2H4z"},
    {"plus", "M11 4h2v7h7v2h-7v7h-2v-7H4v-2h7z"},
    {"projets", "M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z"},
    {"musique", "M10 3h2l6 3v3l-6-2v10h-2zM4 17a4 4 0 1 0 8 0a4 4 0 1 0-8 0z"},
    {"touches",
     "M3 3h5v5H3zM9.5 3h5v5h-5zM16 3h5v5h-5zM3 9.5h5v5H3zM9.5 9.5h5v5h-5zM16 9.5h5v5h-5z"
     "M3 16h5v5H3zM9.5 16h5v5h-5zM16 16h5v5h-5z"},
};

// Looks the name up in formes by a plain scan. A name missing from the table gives an empty
// drawing, not an error, so a new icon name needs its entry there.
void icone(Document& d, std::string_view nom) {
    d.balisage(R"(<svg viewBox="0 0 24 24" aria-hidden="true">)");
    for (const Forme& f : formes) {
        if (f.nom != nom) continue;
        d.balisage(R"(<path fill="currentColor" d=")");
        d.balisage(f.chemin);
        d.balisage(R"("/>)");
    }
    d.balisage("</svg>");
}

void heure(Document& d, const Vue& v) {
    d.ouvrir("div");
    d.attribut("data-zone", "heure");
    d.fin();
    texteDans(d, "div", "heure", v.Heure);
    texteDans(d, "div", "date", v.Date);
    d.fermer("div");
}

// Temperatures enter the signature rounded, as they are displayed: 18.2 and 18.4 both give "18",
// so such a move leaves the signature unchanged.
std::string signatureMeteo(const Meteo& m, std::string_view age) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", arrondi(m.Temperature), arrondi(m.Ressenti), arrondi(m.Min),
                       arrondi(m.Max), m.Code, m.Jour ? "true" : "false", m.Lieu, age);
}

// Without a weather reading nothing is written, not even the zone's element.
void meteo(Document& d, const Vue& v) {
    if (!v.Meteo) return;
    const Meteo& m = *v.Meteo;
    d.ouvrir("div");
    d.attribut("data-zone", "meteo");
    d.attribut("data-sig", signatureMeteo(m, v.MeteoAge));
    d.attribut("class", classes("meteo", true, m.Ciel()));
    d.attributStyleEntier("--phase", v.Phase);
    d.fin();
    // The layers come before the texts in the element, so with ordinary stacking the texts are
    // painted over them.
    for (const auto& couche : m.Couches()) videDe(d, "i", couche);
    texteDans(d, "div", "lieu", m.Lieu);
    texteDans(d, "div", "degres", arrondi(m.Temperature) + "°");
    texteDans(d, "div", "detail", m.Libelle() + " · ressenti " + arrondi(m.Ressenti) + "°");
    d.balisage(R"(<div class="bornes">)");
    d.texte("↑ ");
    d.balisage("<b>");
    d.texte(arrondi(m.Max) + "°");
    d.balisage("</b>");
    // Non-breaking spaces keep the gap at full width and the bounds on one line; ordinary spaces
    // would collapse into one.
    d.texte("\u00A0\u00A0↓ ");
    d.balisage("<b>");
    d.texte(arrondi(m.Min) + "°");
    d.balisage("</b>");
    d.texte("\u00A0\u00A0· " + arrondi(m.Vent) + " km/h");
    d.balisage("</div>");
    if (!v.MeteoAge.empty()) texteDans(d, "div", "age", v.MeteoAge);
    d.fermer("div");
}

// A negative figure means unknown: it shows an empty track and a dash, so it cannot be mistaken
// for a true 0, which gives a bar of zero width and "0 %".
void jaugeSysteme(Document& d, Balisage nom, std::int64_t p) {
    d.balisage(R"(<div class="jauge-systeme">)");
    texteDans(d, "span", "nom", nom.texte());
    if (absent(p)) {
        videDe(d, "span", "piste");
        texteDans(d, "span", "valeur", "—");
    } else {
        // The inner tag is deliberately unfinished in this literal: the class and the width are
        // added to it, and the literal after them begins with the bracket that ends it.
        d.balisage(R"(<span class="piste"><span)");
        d.attribut("class", classes("remplissage", true, classeJauge(p)));
        d.attributStyleEntier("width", p, "%");
        d.balisage("></span></span>");
        texteDans(d, "span", "valeur", fmt::format("{} %", p));
    }
    d.balisage("</div>");
}

void systeme(Document& d, const Vue& v) {
    d.balisage(R"(<div data-zone="systeme" class="systeme">)");
    jaugeSysteme(d, "cpu", v.Systeme.CPU);
    jaugeSysteme(d, "ram", v.Systeme.RAM);
    d.balisage(R"(<div class="jauge-systeme">)");
    texteDans(d, "span", "nom", "net");
    // Only the bar depends on the share. When partReseau returns -1 the track stays empty, yet the
    // two byte rates below are still written.
    if (auto p = partReseau(v.Systeme); p < 0) {
        videDe(d, "span", "piste");
    } else {
        d.balisage(R"(<span class="piste"><span class="remplissage")");
        d.attributStyleEntier("width", p, "%");
        d.balisage("></span></span>");
    }
    texteDans(d, "span", "valeur debit", "↓ " + debit(v.Systeme.Recu) + " ↑ " + debit(v.Systeme.Emis));
    d.balisage("</div></div>");
}

void etatMac(Document& d, const Vue& v) {
    d.balisage(R"(<div class="etat-mac">)");
    d.ouvrir("span");
    d.attribut("data-zone", "fraicheur");
    d.attribut("class", classes("fraicheur", !v.EtatFrais, "perime"));
    d.fin();
    d.texte(v.AgeEtat);
    d.fermer("span");
    d.balisage(R"(<span data-zone="messages">)");
    // Without a pushed state the conditional yields an empty optional, so one test covers both "no
    // state" and "no messaging". The span around it is written in every case and stays empty when
    // the application is open with nothing unread.
    if (const auto& m = v.Etat ? v.Etat->Messagerie : std::nullopt) {
        if (!m->Ouverte) {
            texteDans(d, "span", "messages-muet", m->App + " fermé");
        } else if (m->NonLus > 0) {
            d.balisage(R"(<span class="messages">)");
            texteDans(d, "span", "compte", fmt::format("{}", m->NonLus));
            texteDans(d, "span", "app", m->App);
            d.balisage("</span>");
        }
    }
    d.balisage("</span>");
    if (!v.Local) texteDans(d, "span", "reserve", "touches réservées à l'écran");
    d.balisage("</div>");
}

// Leaves the button open on return: selecteur adds the badge and then closes it. The same nom
// serves as target, accessible label and icon name, so it must match both a page's data-page and
// an entry of formes.
void choixPage(Document& d, Balisage nom, Balisage libelle) {
    d.ouvrir("button");
    d.attribut("type", "button");
    d.attribut("class", "choix-page");
    d.attribut("data-vers", nom.texte());
    d.attribut("aria-label", nom.texte());
    d.fin();
    d.balisage(R"(<span class="picto">)");
    icone(d, nom.texte());
    d.balisage("</span>");
    texteDans(d, "span", "libelle", libelle.texte());
}

void selecteur(Document& d, const Vue& v) {
    d.balisage(R"(<nav class="selecteur" aria-label="pages">)");
    choixPage(d, "projets", "Projets");
    d.balisage(R"(<span data-zone="badge-projets" class="badge">)");
    // The badge element is present even at zero, only without text, so the structure of the key
    // does not change with the count.
    if (auto n = agentsOccupes(v); n != 0) d.texte(fmt::format("{}", n));
    d.balisage("</span></button>");
    choixPage(d, "musique", "Musique");
    d.balisage(R"(<span data-zone="badge-musique" class="badge">)");
    if (v.Morceau) icone(d, v.Morceau->Joue ? "lecture" : "pause");
    d.balisage("</span></button>");
    // With no machine the key is left out of the selector, although pageTouches still writes its
    // section.
    if (!v.Machines.empty()) {
        choixPage(d, "touches", "Touches");
        d.balisage(R"(<span data-zone="badge-touches" class="badge ambre">)");
        if (injoignable(v)) d.texte("!");
        d.balisage("</span></button>");
    }
    d.balisage("</nav>");
}

void rail(Document& d, const Vue& v) {
    d.balisage(R"(<aside class="rail verre">)");
    heure(d, v);
    meteo(d, v);
    systeme(d, v);
    etatMac(d, v);
    selecteur(d, v);
    d.balisage("</aside>");
}

// Here the bar and the text can differ: borne holds the width within 0 to 100 while the text keeps
// the real figure, so 130 draws a full bar beside "130 %". An unknown figure gets words and an
// empty value span.
void jaugeFenetre(Document& d, Balisage nom, std::int64_t p) {
    d.balisage(R"(<div class="jauge">)");
    texteDans(d, "span", "nom", nom.texte());
    if (absent(p)) {
        texteDans(d, "span", "inconnu", "non communiqué");
        videDe(d, "span", "valeur");
    } else {
        d.balisage(R"(<span class="piste"><span)");
        d.attribut("class", classes("remplissage", true, classeJauge(p)));
        d.attributStyleEntier("width", borne(p), "%");
        d.balisage("></span></span>");
        texteDans(d, "span", "valeur", fmt::format("{} %", p));
    }
    d.balisage("</div>");
}

void fenetre(Document& d, const Fenetre& f) {
    d.ouvrir("section");
    // The project's name makes the zone's key, so each window can be told from the others by its
    // data-zone as long as the names differ.
    d.attribut("data-zone", "fenetre:" + f.Projet);
    d.attribut("data-sig", signatureFenetre(f));
    d.attribut("class", classes("fenetre verre", f.Devant, "devant"));
    d.attributStyle("--teinte", f.Teinte);
    d.fin();
    d.balisage(R"(<div class="titre"><div class="projet"><i class="pastille"></i>)");
    texteDans(d, "span", "nom", f.Projet);
    d.balisage("</div>");
    if (!f.Branche.empty()) texteDans(d, "div", "branche", f.Branche);
    d.balisage(R"(</div><div class="corps">)");
    // The optional may be absent or hold an empty list; both skip the wrapper, so no empty row of
    // tabs is drawn.
    if (f.Onglets && !f.Onglets->empty()) {
        d.balisage(R"(<div class="onglets">)");
        for (const Onglet& o : *f.Onglets) {
            d.ouvrir("span");
            d.attribut("class", classes("onglet", o.Occupe, "occupe"));
            d.fin();
            d.texte(avecDetail(o.Role, o.Depuis));
            d.fermer("span");
        }
        d.balisage("</div>");
    }
    d.balisage(R"(<div class="jauges">)");
    jaugeFenetre(d, "contexte", f.Contexte);
    jaugeFenetre(d, "quota 5 h", f.CinqHeures);
    jaugeFenetre(d, "quota 7 j", f.SeptJours);
    d.balisage(R"(</div></div><div class="pied-fenetre">)");
    if (!f.SessionVue.empty()) texteDans(d, "span", "date-session", "vu il y a " + f.SessionVue);
    if (!f.Modele.empty()) texteDans(d, "span", "modele", avecDetail(f.Modele, f.Effort));
    if (!f.Duree.empty()) texteDans(d, "span", "duree", f.Duree);
    // A cost of exactly zero is treated as nothing to show.
    if (f.Cout != 0) texteDans(d, "span", "cout", fmt::format("{:.2f} $", f.Cout));
    // Three cases in an optional flag: the outer test asks whether a result is known, the inner
    // one reads it. Testing only the outer one would show passing tests as failures.
    if (f.TestsRouges) {
        if (*f.TestsRouges) {
            texteDans(d, "span", "tests-rouges", avecDetail("tests en échec", f.TestsQuand));
        } else {
            texteDans(d, "span", "tests-verts", avecDetail("tests verts", f.TestsQuand));
        }
    }
    d.balisage("</div></section>");
}

void pageProjets(Document& d, const Vue& v) {
    // Starts empty and looks into the view's own list when there is one, so a missing state, a
    // missing list and an empty list all take the same path below. Nothing is copied; the span is
    // valid as long as v is.
    std::span<const Fenetre> fenetres;
    if (v.Etat && v.Etat->Fenetres) fenetres = *v.Etat->Fenetres;
    d.balisage(R"(<section class="page page-projets" data-page="projets">)");
    // Built from the names alone, in order: windows "a" and "b" give "a|b|". Adding, removing or
    // moving a window changes it; a new figure inside a window does not, as that window has its
    // own signature.
    std::string sig;
    for (const Fenetre& f : fenetres) sig.append(f.Projet).append("|");
    d.ouvrir("main");
    d.attribut("data-zone", "fenetres");
    d.attribut("data-sig", sig);
    d.attribut("class", "fenetres");
    d.attributStyleEntier("--colonnes", colonnes(static_cast<std::int64_t>(fenetres.size())));
    d.fin();
    if (fenetres.empty()) texteDans(d, "div", "vide", "aucune fenêtre de travail ouverte");
    for (const Fenetre& f : fenetres) fenetre(d, f);
    d.balisage("</main></section>");
}

// A music key with its command (when live), its label, its icon and the
// script's feedback ring.
void toucheMusique(Document& d, std::string_view classe, bool vivante, std::string_view commande,
                   std::string_view libelle, std::string_view nomIcone) {
    ouvrirTouche(d, classe, vivante);
    // An inert key carries no command at all, in addition to being disabled.
    if (vivante) d.attribut("data-commande", commande);
    d.attribut("aria-label", libelle);
    d.fin();
    icone(d, nomIcone);
    anneauClient(d);
    d.fermer("button");
}

void transport(Document& d, const Vue& v) {
    // Keys are live only with a track and on the screen itself. musique also calls this without a
    // track, after an error, to keep the three keys in place but inert.
    const bool vivant = v.Morceau && v.Local;
    const bool joue = v.Morceau && v.Morceau->Joue;
    d.ouvrir("div");
    d.attribut("class", "transport");
    if (v.Morceau) d.attribut("data-lecteur", v.Morceau->Lecteur);
    d.fin();
    toucheMusique(d, "touche", vivant, "precedent", "morceau précédent", "precedent");
    // The command is the same in both states; the label and the icon name what a press will do, so
    // a playing track shows "pause".
    toucheMusique(d, "touche principale", vivant, "lecture-pause", joue ? "pause" : "lecture",
                  joue ? "pause" : "lecture");
    toucheMusique(d, "touche", vivant, "suivant", "morceau suivant", "suivant");
    d.balisage("</div>");
}

void morceau(Document& d, const Vue& v, const Morceau& m) {
    if (m.Pochette.empty()) {
        texteDans(d, "div", "sans-pochette", "♪");
    } else {
        d.ouvrir("img");
        d.attribut("class", "pochette");
        d.attributURL("src", m.Pochette);
        d.attribut("alt", "");
        d.fin();
    }
    d.balisage(R"(<div class="morceau">)");
    texteDans(d, "div", "t", m.Titre);
    texteDans(d, "div", "a", m.Album.empty() ? m.Artiste : m.Artiste + " — " + m.Album);
    d.balisage(R"(<div class="progression"><span class="piste"><span class="remplissage")");
    // The clamp keeps the bar inside its track when the position overruns the duration: a share of
    // 1.2 is written as 100 percent, 0.425 as 42.5.
    d.attributStyleDecimal("width", 100 * std::clamp(m.Progression(), 0.0, 1.0), "%");
    d.balisage("></span></span>");
    d.ouvrir("span");
    d.attribut("class", "temps");
    d.attribut("data-position", arrondi(m.Position));
    d.attribut("data-duree", arrondi(m.Duree));
    // The marker needs both a playing track and a known duration. With a duration of 0 the text
    // below gives the position alone; with position 65 and duration 200 it reads "1:05 / 3:20".
    if (m.Joue && m.Duree > 0) d.attribut("data-avance");
    d.fin();
    d.texte(m.Duree > 0 ? minutes(m.Position) + " / " + minutes(m.Duree) : minutes(m.Position));
    d.balisage("</span></div>");
    d.balisage(R"(<div class="ou">)");
    d.texte(m.Joue ? m.Enceinte : m.Enceinte + " · en pause");
    // The track is the last one known: the music server has not answered.
    if (!v.MusiqueAvis.empty()) texteDans(d, "span", "avis", " · music assistant — " + v.MusiqueAvis);
    d.balisage("</div></div>");
    transport(d, v);
    // A negative volume hides the whole block, as does a view from elsewhere than the screen. The
    // keys inside can therefore be passed as live without a further test.
    if (v.Local && m.Volume >= 0) {
        d.ouvrir("div");
        d.attribut("class", "volume");
        // Repeated here because the transport's element, which carries the same attribute, is a
        // sibling and not a parent of this one.
        d.attribut("data-lecteur", m.Lecteur);
        d.fin();
        toucheMusique(d, "touche", true, "volume-moins", "baisser le volume", "moins");
        d.balisage(R"(<span class="niveau">)");
        d.texte(fmt::format("{}", m.Volume));
        d.balisage("<small>vol</small></span>");
        toucheMusique(d, "touche", true, "volume-plus", "monter le volume", "plus");
        d.balisage("</div>");
    }
}

// The class and the body follow the same priority: a known track wins, then an error with inert
// keys, then silence. An error therefore does not replace a track that is still known.
void musique(Document& d, const Vue& v) {
    d.ouvrir("div");
    d.attribut("data-zone", "musique");
    d.attribut("class", !v.Morceau ? "musique verre muette" : v.Morceau->Joue ? "musique verre joue"
                                                                               : "musique verre en-pause");
    // teinteMusique returns an empty style when there is no track or no acceptable colour; the
    // attribute is then left out and the stylesheet's own value applies.
    if (auto t = teinteMusique(v.Morceau); !t.texte.empty()) d.attributStyle(t);
    d.fin();
    if (v.Morceau) {
        morceau(d, v, *v.Morceau);
    } else if (!v.MusiqueErreur.empty()) {
        texteDans(d, "div", "alerte", "music assistant — " + v.MusiqueErreur);
        transport(d, v);
    } else {
        texteDans(d, "div", "silence", "rien ne joue");
    }
    d.balisage(R"(<div class="retour-musique" data-client></div>)");
    d.balisage("</div>");
}

// The server writes only the state, the player and the offset as attributes. The canvas and the
// two labels are data-client elements, written empty for the script to fill.
void spectre(Document& d, const Vue& v) {
    const std::string etat = etatSpectre(v);
    d.ouvrir("div");
    d.attribut("data-zone", "spectre");
    d.attribut("class", "spectre verre");
    d.attribut("data-etat", etat);
    d.attribut("data-lecteur", v.Morceau ? std::string_view(v.Morceau->Lecteur) : std::string_view());
    d.attribut("data-decalage", fmt::format("{}", v.Decalage));
    d.fin();
    d.balisage(R"(<canvas data-client></canvas><div class="etat-spectre" data-client></div>)"
               R"(<div class="nom-visu" data-client></div>)");
    // Of the four states only "muet" gets a text from here; the others are carried by data-etat
    // alone.
    if (etat == "muet") texteDans(d, "div", "silence", "rien ne joue");
    d.balisage("</div>");
}

void enceinte(Document& d, const Vue& v) {
    if (v.EnceinteParDefaut.empty()) {
        // The warning is kept for a server that reports no error yet offers no default speaker;
        // otherwise the missing speaker is only a consequence of MusiqueErreur.
        if (v.MusiqueErreur.empty()) texteDans(d, "div", "vide-favoris alerte", "aucune enceinte disponible");
        return;
    }
    // An id that is not in the list gives an empty name, so the key is still drawn, with no
    // speaker named on it.
    const std::string nom = nomEnceinte(v.EnceinteParDefaut, v.Enceintes);
    d.ouvrir("div");
    d.attribut("class", "enceinte");
    d.attribut("data-par-defaut", v.EnceinteParDefaut);
    d.attribut("data-nom-defaut", nom);
    d.fin();
    ouvrirTouche(d, "touche choix-enceinte", v.Local);
    // Only the screen gets the attribute that opens the list; the list itself is written for every
    // viewer.
    if (v.Local) d.attribut("data-ouvre-enceintes");
    d.attribut("aria-label", "choisir l'enceinte");
    d.fin();
    d.balisage("<small>vers</small>");
    texteDans(d, "span", "nom-enceinte", nom);
    d.fermer("button");
    d.balisage(R"(<div class="liste-enceintes">)");
    for (const Enceinte& e : v.Enceintes) {
        d.ouvrir("button");
        d.attribut("type", "button");
        d.attribut("class", "touche une-enceinte");
        d.attribut("data-enceinte", e.ID);
        d.fin();
        d.texte(e.Nom);
        d.fermer("button");
    }
    d.balisage("</div></div>");
}

void favoris(Document& d, const Vue& v) {
    // A favourite needs somewhere to play: without a default speaker its key is inert even on the
    // screen. The key holds only the command and the media, and the default speaker's id sits on
    // the element written by enceinte.
    const bool vivant = v.Local && !v.EnceinteParDefaut.empty();
    d.balisage(R"(<div data-zone="favoris" class="favoris">)");
    for (const Favori& f : v.Favoris) {
        ouvrirTouche(d, "touche favori", vivant);
        if (vivant) {
            d.attribut("data-commande", "jouer");
            d.attribut("data-media", f.URI);
        }
        d.attribut("aria-label", "jouer " + f.Nom);
        d.fin();
        if (f.Pochette.empty()) {
            texteDans(d, "span", "sans-pochette", "♪");
        } else {
            d.ouvrir("img");
            d.attributURL("src", f.Pochette);
            d.attribut("alt", "");
            d.attribut("loading", "lazy");
            d.fin();
        }
        texteDans(d, "span", "nom", f.Nom);
        if (vivant) anneauClient(d);
        d.fermer("button");
    }
    // One message at most: a failure to read the favourites comes first, a general music error
    // keeps this row quiet, and the hint on adding a favourite appears only when neither is set.
    if (v.Favoris.empty()) {
        if (!v.FavorisErreur.empty()) {
            texteDans(d, "div", "vide-favoris alerte", "favoris illisibles — " + v.FavorisErreur);
        } else if (v.MusiqueErreur.empty()) {
            texteDans(d, "div", "vide-favoris", "aucun favori : un cœur dans Music Assistant en fait une touche");
        }
    }
    // All the favourites are in the markup, and the badge counts those past the limit: 9 give
    // "+2". The test also protects the subtraction, which is unsigned and would wrap below 7.
    if (v.Favoris.size() > favorisVisibles) {
        texteDans(d, "span", "encore", fmt::format("+{}", v.Favoris.size() - favorisVisibles));
    }
    d.balisage("</div>");
}

void pageMusique(Document& d, const Vue& v) {
    d.balisage(R"(<section class="page page-musique" data-page="musique">)");
    musique(d, v);
    spectre(d, v);
    d.balisage(R"(<div class="bande-favoris">)");
    enceinte(d, v);
    favoris(d, v);
    d.balisage("</div></section>");
}

// The chip and the block of a machine share the same data-machine value, its name, which is what
// ties the two together.
void pastille(Document& d, const machines::Machine& m) {
    d.ouvrir("button");
    d.attribut("type", "button");
    d.attribut("class", classes("pastille-machine", !m.Joignable, "injoignable"));
    d.attribut("data-machine", m.Nom);
    d.fin();
    d.balisage(R"(<span class="nom"><i class="point"></i>)");
    d.texte(m.Nom);
    d.balisage("</span>");
    if (!m.Joignable) {
        texteDans(d, "span", "age",
                  m.Depuis.count() < 0 ? std::string("jamais connectée") : "injoignable depuis " + duree(m.Depuis));
    }
    // Refusal and error do not depend on reachability or on each other, so a chip may show several
    // of these lines at once.
    if (!m.Refus.empty()) texteDans(d, "span", "alerte", "refusée : " + m.Refus);
    if (!m.Erreur.empty()) texteDans(d, "span", "alerte", m.Erreur);
    d.fermer("button");
}

// Draws one key of a machine. The id and the confirmation flag are written only on a live key, so
// an inert one has nothing to send.
void toucheMachine(Document& d, const machines::Touche& t, bool vivante) {
    ouvrirTouche(d, "touche touche-machine", vivante);
    if (vivante) {
        d.attribut("data-touche", t.ID);
        if (t.Confirmer) d.attribut("data-confirmer");
    }
    d.attribut("aria-label", t.Libelle);
    d.fin();
    d.balisage(R"(<span class="icone-touche">)");
    // An image wins over the emoji. The icon's name is encoded by morceauURL before it joins the
    // path, so that its characters cannot change the shape of the URL.
    if (!t.Icone.empty()) {
        d.ouvrir("img");
        d.attributURL("src", "/icone/" + plateforme::html::morceauURL(t.Icone) + ".png");
        d.attribut("alt", "");
        d.fin();
    } else {
        d.texte(t.Emoji);
    }
    d.balisage("</span>");
    texteDans(d, "span", "libelle-touche", t.Libelle);
    if (t.Ouverte) d.balisage(R"(<i class="ouverte"></i>)");
    d.ouvrir("span");
    d.attribut("class", classes("statut", true, classeStatut(t)));
    d.fin();
    d.texte(statutTouche(t));
    d.fermer("span");
    d.balisage(R"(<span class="mot" data-client></span>)");
    // Same class as the ring of anneauClient but without data-client: here the state comes from
    // the view through anneau, and an empty one leaves the attribute out.
    d.ouvrir("span");
    d.attribut("class", "retour");
    if (auto a = anneau(t); !a.empty()) d.attribut("data-etat", a);
    d.fin();
    d.fermer("span");
    d.fermer("button");
}

void blocMachine(Document& d, const Vue& v, const machines::Machine& m) {
    // Both conditions apply to the whole block: a key is live only on the screen and while its
    // machine answers.
    const bool vivantes = v.Local && m.Joignable;
    std::span<const machines::Touche> touches;
    if (m.Touches) touches = *m.Touches;
    d.ouvrir("div");
    d.attribut("class", classes("bloc-machine", !m.Joignable, "injoignable"));
    d.attribut("data-machine", m.Nom);
    d.fin();
    d.balisage(R"(<div class="grille-touches">)");
    for (const machines::Touche& t : touches) toucheMachine(d, t, vivantes);
    // The hint about the configuration appears only for a reachable machine without error; in the
    // other cases an empty list proves nothing about what is declared, and the chip already gives
    // the reason.
    if (touches.empty() && m.Joignable && m.Erreur.empty()) {
        texteDans(d, "div", "vide", "aucune touche : la config de " + m.Nom + " n'en déclare pas");
    }
    d.balisage("</div>");
    // As with the favourites, every key is written and the badge gives the excess: 18 keys show
    // "+3".
    if (touches.size() > touchesVisibles) {
        texteDans(d, "span", "encore", fmt::format("+{}", touches.size() - touchesVisibles));
    }
    d.balisage("</div>");
}

// Two passes over the same list, because all the chips sit together in one row ahead of the
// blocks.
void pageTouches(Document& d, const Vue& v) {
    d.balisage(R"(<section class="page page-touches" data-page="touches"><div class="pastilles">)");
    for (const auto& m : v.Machines) pastille(d, m);
    d.balisage("</div>");
    for (const auto& m : v.Machines) blocMachine(d, v, m);
    d.balisage("</section>");
}

void tete(Document& d, const Vue& v) {
    d.balisage(R"(<head><meta charset="utf-8"><meta name="version")");
    d.attribut("content", v.Version);
    // The refresh makes the browser reload the whole document after 1800 seconds, 30 minutes,
    // independently of the script's own re-fetching.
    d.balisage(R"(><meta http-equiv="refresh" content="1800"><title>tabloire</title><style>)");
    d.ressource(feuilleDeStyle);
    d.balisage("</style></head>");
}

// The page's one script, a function called with its only datum, the re-fetch
// period: no name of it but the one it exposes reaches the window.
void script(Document& d, const Vue& v) {
    d.balisage("<script>");
    // The resource has to end as a callable expression with no semicolon after it, since the
    // argument list is appended directly: a period of 5000 would give "(5000);".
    d.ressource(scriptDeLaPage);
    d.balisage("(");
    d.texte(fmt::format("{}", v.Rafraichir));
    d.balisage(");\n</script>");
}

// Bytes per window and per key, beyond the fixed part: a first guess that
// spares most reallocations.
std::size_t tailleEstimee(const Vue& v) {
    // Beyond the stylesheet and the script, 2 windows, 1 machine with 10 keys and 7 favourites
    // give 16384 + 4096 + 512 + 7680 + 3584 = 32256 bytes. A low estimate costs a reallocation,
    // never a wrong page.
    std::size_t n = 16384 + feuilleDeStyle.texte().size() + scriptDeLaPage.texte().size();
    if (v.Etat && v.Etat->Fenetres) n += 2048 * v.Etat->Fenetres->size();
    for (const auto& m : v.Machines) n += 512 + (m.Touches ? 768 * m.Touches->size() : 0);
    return n + 512 * v.Favoris.size();
}

}  // namespace

std::string rendrePage(const Vue& v) {
    Document d;
    d.reserver(tailleEstimee(v));
    d.balisage(R"(<!DOCTYPE html><html lang="fr")");
    // The idle page goes on the html element, outside the body that live updates merge.
    d.attribut("data-page", pageAuRepos(v));
    d.balisage(">");
    tete(d, v);
    d.balisage("<body>");
    rail(d, v);
    d.balisage(R"(<div class="scene">)");
    // The three pages are written every time, whichever one is idle, so switching between them
    // needs no new request.
    pageProjets(d, v);
    pageMusique(d, v);
    pageTouches(d, v);
    d.balisage("</div>");
    // Last in the body, so the elements above are already parsed when the script runs.
    script(d, v);
    d.balisage("</body></html>\n");
    return d.prendre();
}

}  // namespace tabloire::page
