// The music client's decoders, fed what a Music Assistant server could write.
// The first byte chooses the answer (players, favourites, a queue, a palette,
// a command's answer, a list's details); the rest is its body. What must hold:
// a decoder gives a value or an error that says why; what the screen then
// shows (the track, the speakers, the favourites) is made of valid UTF-8 with
// the bounds of its fields, and its JSON reads back the same.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commun.hpp"
#include "plateforme/json/ecriture.hpp"
#include "plateforme/json/lecture.hpp"
#include "musique/ma.hpp"

namespace {

using fuzz::faute;
using fuzz::relire;
using fuzz::texte;

const auto maintenant = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));

// "#rrggbb" in lower case, or nothing.
void couleur(const std::string& c) {
    if (c.empty()) return;
    if (c.size() != 7 || c[0] != '#') faute("couleur", c);
    for (char x : std::string_view(c).substr(1)) {
        if (!((x >= '0' && x <= '9') || (x >= 'a' && x <= 'f'))) faute("couleur", c);
    }
}

template <class T>
const T* refus(const tabloire::plateforme::Resultat<T>& r) {
    if (!r && r.erreur().texte().empty()) faute("refus sans raison");
    return r ? &*r : nullptr;
}

void morceau(const tabloire::lecteurMA& l) {
    tabloire::Morceau m = tabloire::morceauDe(l, maintenant);
    for (std::string_view t : {m.Titre, m.Artiste, m.Album, m.Pochette, m.Enceinte, m.Lecteur}) texte(t);
    couleur(m.Palette.Accent);
    couleur(m.Palette.Sombre);
    const double p = m.Progression();
    if (!(p >= 0 && p <= 1)) faute("progression hors de 0 à 1", tabloire::plateforme::json::versJSON(m));
    if (!std::isfinite(m.Position) || !std::isfinite(m.Duree)) faute("position ou durée infinie");
    relire(m);
}

void lecteurs(std::string_view corps) {
    auto r = tabloire::decoderListe<tabloire::lecteurMA>(corps);
    const auto* liste = refus(r);
    if (!liste) return;
    for (const auto& l : *liste) morceau(l);
    // The remembered player is the first one's, then none.
    for (std::string_view choisi : {liste->empty() ? std::string_view{} : std::string_view((*liste)[0].PlayerID),
                                    std::string_view{}}) {
        auto enceintes = tabloire::enceintesDe(*liste, choisi);
        if (enceintes.size() > liste->size()) faute("plus d'enceintes que de lecteurs");
        for (const auto& e : enceintes) {
            texte(e.ID);
            texte(e.Nom);
        }
        relire(enceintes);
    }
}

void favoris(std::string_view corps) {
    auto r = tabloire::decoderListe<tabloire::favoriMA>(corps);
    const auto* items = refus(r);
    if (!items) return;
    auto f = tabloire::favorisDe(*items, "albums");
    if (f.size() > items->size()) faute("plus de favoris que d'éléments");
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i].URI.empty() || f[i].Nom.empty()) faute("favori sans URI ou sans nom", f[i].URI);
        if (!f[i].Pochette.empty() && !f[i].Pochette.starts_with("https://")) faute("pochette", f[i].Pochette);
        for (std::string_view t : {f[i].URI, f[i].Nom, f[i].Pochette}) texte(t);
        if (i > 0 && tabloire::plateforme::minuscules(f[i - 1].Nom) > tabloire::plateforme::minuscules(f[i].Nom))
            faute("favoris dans le désordre", f[i].Nom);
    }
    relire(f);
}

void file(std::string_view corps) {
    tabloire::lecteurMA l;
    l.PlayerID = "salon";
    l.PlaybackState = "playing";
    l.CurrentMedia.emplace().Duration = 180;
    l.ElapsedTime = 12;
    tabloire::positionDeFile(l, corps);
    morceau(l);
}

void palette(std::string_view corps) {
    auto p = tabloire::lirePalette(tabloire::plateforme::json::Brut{std::string(corps)});
    couleur(p.Accent);
    couleur(p.Sombre);
}

void commande(std::string_view corps) {
    if (auto e = tabloire::echecDeCommande(corps)) {
        if (!e->texte().starts_with("music assistant : ") || e->texte().size() == 18) faute("échec", e->texte());
        texte(e->texte());
    }
    if (auto e = tabloire::erreurDeListe(corps)) {
        if (corps.empty() || e->texte().empty()) faute("détails", e->texte());
    } else if (!corps.empty()) {
        faute("détails ignorés", corps);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t n) {
    if (n == 0) return 0;
    const std::string_view corps(reinterpret_cast<const char*>(octets) + 1, n - 1);
    switch (octets[0] % 6) {
        case 0: lecteurs(corps); break;
        case 1: favoris(corps); break;
        case 2: file(corps); break;
        case 3: palette(corps); break;
        case 4: commande(corps); break;
        default: {
            // Any list envelope, read as both records.
            refus(tabloire::decoderListe<tabloire::lecteurMA>(corps));
            refus(tabloire::decoderListe<tabloire::favoriMA>(corps));
        }
    }
    return 0;
}
