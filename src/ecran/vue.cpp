#include "ecran/vue.hpp"

#include "ecran/temps.hpp"
#include "ecran/vue_commune.hpp"
#include "plateforme/json/ecriture.hpp"

namespace tabloire {

std::string texteAgeEtat(std::chrono::nanoseconds age, bool frais) {
    // A negative age stands for no state received yet. It is tested first because `duree` would
    // render it as "moins d'une minute".
    if (age.count() < 0) return "aucune nouvelle du Mac depuis le démarrage";
    if (frais) return "à jour";
    return "plus de nouvelles depuis " + duree(age);
}

std::string enceinteParDefaut(const std::optional<Morceau>& morceau, std::string_view dernier,
                              const std::vector<Enceinte>& enceintes) {
    std::string_view candidats[] = {morceau ? std::string_view(morceau->Lecteur) : std::string_view{}, dernier};
    // The current track's player comes before the last one used, and either counts only if still
    // listed: with track player "a", last "c" and speakers "b", "c", the result is "c". Otherwise
    // the first speaker is taken.
    for (auto c : candidats) {
        if (c.empty()) continue;
        for (const auto& e : enceintes) {
            if (e.ID == c) return e.ID;
        }
    }
    return enceintes.empty() ? std::string{} : enceintes.front().ID;
}

Vue vue(const SourcesVue& sources) {
    Vue v;
    auto lecture = sources.depot.Lire();
    v.Etat = lecture.etat;
    auto maintenant = sources.horloge();
    v.EtatFrais = sources.depot.Frais(limiteFraicheur);
    v.Heure = heureDuJour(maintenant);
    v.Date = dateLongue(maintenant);
    v.Phase = phaseHorloge(maintenant);
    v.Version = sources.version;
    v.Decalage = sources.decalage;
    v.AgeEtat = texteAgeEtat(lecture.age, v.EtatFrais);
    auto musique = sources.musique.Present();
    if (!musique.lecture) {
        v.MusiqueErreur = std::move(musique.erreur);  // and the favourites are not asked for
    } else {
        v.Morceau = std::move(musique.lecture->morceau);
        v.Enceintes = std::move(musique.lecture->enceintes);
        v.MusiqueAvis = std::move(musique.avis);
        v.EnceinteParDefaut = enceinteParDefaut(v.Morceau, sources.musique.Dernier(), v.Enceintes);
        if (!musique.repond) {
            // Not a request to a server that does not answer: the last list read.
            v.Favoris = sources.musique.FavorisConnus();
        } else if (auto f = sources.musique.Favoris(); !f) {
            v.FavorisErreur = f.erreur().texte();
        } else {
            v.Favoris = std::move(*f);
        }
    }
    // A weather failure is not shown: the page then has no weather card.
    if (auto m = sources.meteo.Actuelle()) {
        if (m->Age > ageMeteoDit) v.MeteoAge = "relevé il y a " + duree(m->Age);
        v.Meteo = std::move(*m);
    }
    v.Systeme = sources.systeme.Mesurer();
    if (sources.machines) v.Machines = sources.machines->Vue();
    return v;
}

boost::asio::awaitable<void> servirVue(plateforme::Echange& e, VueCommune& vues, plateforme::Travaux& travaux) {
    // The view asks every source, some of which block: off the I/O thread.
    auto vue = co_await vues.fraiche();
    // A large view takes a while to write out: off the I/O thread too.
    auto ecrire = [&vue] {
        std::string json = plateforme::json::versJSON(*vue);
        json.push_back('\n');
        return json;
    };
    auto corps = co_await travaux.executer(std::move(ecrire));
    plateforme::ReponseHTTP r;
    r.entetes = {{"Content-Type", "application/json"}};
    r.corps = std::move(corps);
    co_await e.repondre(std::move(r));
}

}  // namespace tabloire
