#pragma once
// The view: the one record from which the page and GET /api/vue are made,
// assembled afresh for every request from what every source has at hand. No
// source makes it wait on the network beyond a short bound (the music
// server's 250 ms).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "etat/etat.hpp"
#include "machines/machines.hpp"
#include "meteo/meteo.hpp"
#include "musique/musique.hpp"
#include "plateforme/horloge.hpp"
#include "plateforme/http/http.hpp"
#include "plateforme/json/json.hpp"
#include "plateforme/travaux.hpp"
#include "systeme/systeme.hpp"

namespace tabloire {

struct Vue {
    std::shared_ptr<const EtatPousse> Etat = std::make_shared<const EtatPousse>();
    std::string AgeEtat;
    bool EtatFrais = false;
    std::optional<tabloire::Morceau> Morceau;
    std::string MusiqueErreur;
    std::string MusiqueAvis;  // beside the last track known: the music server does not answer
    std::vector<Favori> Favoris;
    std::string FavorisErreur;
    std::vector<tabloire::Enceinte> Enceintes;
    std::string EnceinteParDefaut;
    std::optional<tabloire::Meteo> Meteo;
    std::string MeteoAge;
    tabloire::Systeme Systeme = systemeInconnu;
    std::int64_t Phase = 0;  // page only: phase of the sky animation, seconds
    std::string Heure;
    std::string Date;
    std::string Version;
    std::int64_t Rafraichir = 5;  // page only: re-fetch every Rafraichir × 6 s
    bool Local = false;           // page only: the request comes from the screen
    std::int64_t Decalage = 0;    // page only: visualiser offset, milliseconds
    std::vector<machines::Machine> Machines;
};

constexpr auto champsJSON(const Vue*) {
    using namespace plateforme::json;
    return std::tuple{champ("etat", &Vue::Etat),
                      champ("age_etat", &Vue::AgeEtat),
                      champ("etat_frais", &Vue::EtatFrais),
                      champ("morceau", &Vue::Morceau, omisSiVide),
                      champ("musique_erreur", &Vue::MusiqueErreur, omisSiVide),
                      champ("musique_avis", &Vue::MusiqueAvis, omisSiVide),
                      champ("favoris", &Vue::Favoris, omisSiVide),
                      champ("favoris_erreur", &Vue::FavorisErreur, omisSiVide),
                      champ("enceintes", &Vue::Enceintes, omisSiVide),
                      champ("enceinte_par_defaut", &Vue::EnceinteParDefaut, omisSiVide),
                      champ("meteo", &Vue::Meteo, omisSiVide),
                      champ("meteo_age", &Vue::MeteoAge, omisSiVide),
                      champ("systeme", &Vue::Systeme),
                      champ("heure", &Vue::Heure),
                      champ("date", &Vue::Date),
                      champ("version", &Vue::Version),
                      champ("machines", &Vue::Machines, omisSiVide)};
}

// Freshness limit of the pushed state.
inline constexpr std::chrono::seconds limiteFraicheur{60};
// Above this age, the view says how old the weather reading is.
inline constexpr std::chrono::seconds ageMeteoDit{900};

// The speaker the page preselects: the shown player, else the last used one,
// when listed; else the first speaker.
std::string enceinteParDefaut(const std::optional<Morceau>& morceau, std::string_view dernier,
                              const std::vector<Enceinte>& enceintes);

// What the page says of the pushed state's freshness, from its age.
std::string texteAgeEtat(std::chrono::nanoseconds age, bool frais);

// Every source the view asks, in the order it asks them.
struct SourcesVue {
    const Depot& depot;
    ClientMA& musique;
    ClientMeteo& meteo;
    Sondeur& systeme;
    const machines::Registre* machines;  // null without a machine port
    const plateforme::HorlogeMurale& horloge;  // the time of day shown
    std::string_view version;
    std::int64_t decalage;  // visualiser offset, milliseconds
};

// A fresh view from every source. It may wait a moment for the music server:
// call it on the worker pool.
Vue vue(const SourcesVue& sources);

class VueCommune;

// GET /api/vue: the view as JSON, assembled on `travaux`.
boost::asio::awaitable<void> servirVue(plateforme::Echange& e, VueCommune& vues, plateforme::Travaux& travaux);

}  // namespace tabloire
