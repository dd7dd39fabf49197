/*
 * Assembles what the screen shows at one moment: the last pushed state with its freshness, the
 * clock texts and, when machines are served, their own view.
 */
#include "vue.hpp"

#include "serveur.hpp"
#include "temps.hpp"

namespace tabloire {

std::string texteAgeEtat(std::chrono::nanoseconds age, bool frais) {
    if (age.count() < 0) return "aucune nouvelle du Mac depuis le démarrage";
    if (frais) return "à jour";
    return "plus de nouvelles depuis " + duree(age);
}

Vue serveur::vue() const {
    Vue v;
    auto lecture = depot.Lire();
    v.Etat = lecture.etat;
    // One clock reading feeds hour, date and phase, so they agree even across midnight.
    auto maintenant = horloge();
    v.EtatFrais = depot.Frais(limiteFraicheur);
    v.Heure = heureDuJour(maintenant);
    v.Date = dateLongue(maintenant);
    v.Phase = phaseHorloge(maintenant);
    v.Version = version;
    v.Decalage = decalage;
    v.AgeEtat = texteAgeEtat(lecture.age, v.EtatFrais);
    v.Systeme = systemeInconnu;
    if (machines) v.Machines = machines->Vue();
    return v;
}

}  // namespace tabloire
