#pragma once
// The page's small decisions of presentation: which class a gauge gets, how a
// byte rate is written, what a key's status line says, which page is the idle
// one. The styles, the script and its merge key on these exact outputs. Every
// function is total: no input makes one fail, so the data never makes a
// render fail.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ecran/temps.hpp"
#include "ecran/vue.hpp"
#include "plateforme/html/html.hpp"

namespace tabloire::page {

// The one trusted style of the page is `teinteMusique`'s, made of a colour
// that `couleurSure` accepted.
using plateforme::html::StyleDeConfiance;

// The displayed data of a window, for its data-sig attribute.
std::string signatureFenetre(const Fenetre& f);
// Colour class of a gauge fill: "chaud", "tiede" or empty.
std::string classeJauge(std::int64_t p);
// A gauge's width, 0 to 100.
std::int64_t borne(std::int64_t p);
// A figure that is not known (negative).
bool absent(std::int64_t p);
bool deref(const std::optional<bool>& b);
// "#abc" or "#a1b2c3", nothing else.
bool couleurSure(std::string_view s);
// "--teinte-musique: #…;" from the track's palette, or empty.
StyleDeConfiance teinteMusique(const std::optional<Morceau>& m);
// A byte rate in words: "—", "12 o/s", "340 ko/s", "1,2 Mo/s".
std::string debit(double o);
// Share of the link in use, percent, or -1 when it cannot be told.
std::int64_t partReseau(const Systeme& s);
// "musique" while a track plays, else "projets".
std::string pageAuRepos(const Vue& v);
// Busy agent tabs of a fresh pushed state.
std::int64_t agentsOccupes(const Vue& v);
// Columns of the windows grid for n windows: 1 to 4.
std::int64_t colonnes(std::int64_t n);
// x rounded to an integer, ties to even, as "%.0f" writes it.
std::string arrondi(double x);
// Played share of the track, "%.1f" percent; "0" without a track.
std::string progression(const std::optional<Morceau>& m);
// "m:ss" of a number of seconds, minutes past 60 included.
std::string minutes(double s);
// "erreur", "muet", "joue" or "pause".
std::string etatSpectre(const Vue& v);
// The name of the speaker of this id, or empty.
std::string nomEnceinte(std::string_view id, const std::vector<Enceinte>& enceintes);
std::int64_t moins(std::int64_t a, std::int64_t b);
// A human duration in French ("3 min"), the view's own.
using tabloire::duree;
// At least one machine out of reach.
bool injoignable(const Vue& v);
// `texte`, then " · " and `detail` when there is a detail.
std::string avecDetail(std::string texte, std::string_view detail);
// The status line under a machine key, its colour class, its ring's state.
std::string statutTouche(const machines::Touche& t);
std::string classeStatut(const machines::Touche& t);
std::string anneau(const machines::Touche& t);

}  // namespace tabloire::page
