#include "ecran/vue.hpp"

#include "application/serveur.hpp"
#include "ecran/temps.hpp"

namespace tabloire {

std::string texteAgeEtat(std::chrono::nanoseconds age, bool frais) {
    if (age.count() < 0) return "aucune nouvelle du Mac depuis le démarrage";
    if (frais) return "à jour";
    return "plus de nouvelles depuis " + duree(age);
}

std::string enceinteParDefaut(const std::optional<Morceau>& morceau, std::string_view dernier,
                              const std::vector<Enceinte>& enceintes) {
    std::string_view candidats[] = {morceau ? std::string_view(morceau->Lecteur) : std::string_view{}, dernier};
    for (auto c : candidats) {
        if (c.empty()) continue;
        for (const auto& e : enceintes) {
            if (e.ID == c) return e.ID;
        }
    }
    return enceintes.empty() ? std::string{} : enceintes.front().ID;
}

Vue serveur::vue() const {
    Vue v;
    auto lecture = depot.Lire();
    v.Etat = lecture.etat;
    auto maintenant = horloge();
    v.EtatFrais = depot.Frais(limiteFraicheur);
    v.Heure = heureDuJour(maintenant);
    v.Date = dateLongue(maintenant);
    v.Phase = phaseHorloge(maintenant);
    v.Version = version;
    v.Decalage = decalage;
    v.AgeEtat = texteAgeEtat(lecture.age, v.EtatFrais);
    if (auto m = musique->Lire(); !m) {
        v.MusiqueErreur = m.erreur().texte();  // and the favourites are not asked for
    } else {
        v.Morceau = std::move(m->morceau);
        v.Enceintes = std::move(m->enceintes);
        v.EnceinteParDefaut = enceinteParDefaut(v.Morceau, musique->Dernier(), v.Enceintes);
        if (auto f = musique->Favoris(); !f) {
            v.FavorisErreur = f.erreur().texte();
        } else {
            v.Favoris = std::move(*f);
        }
    }
    if (meteo) {
        // A weather failure is not shown: the page then has no weather card.
        if (auto m = meteo->Actuelle()) {
            if (m->Age > ageMeteoDit) v.MeteoAge = "relevé il y a " + duree(m->Age);
            v.Meteo = std::move(*m);
        }
    }
    v.Systeme = systeme ? systeme->Mesurer() : systemeInconnu;
    if (machines) v.Machines = machines->Vue();
    return v;
}

}  // namespace tabloire
