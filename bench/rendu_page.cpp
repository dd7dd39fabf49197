// The page's render, in process, from views built here:
//  1. the representative view (five windows with tabs, a playing track with a
//     cover and a palette, eight favourites, two speakers, two machines of
//     sixteen keys, one unreachable, the weather): one render, median and p99,
//     and the page's size;
//  2. the worst case (200 windows of 8 tabs, 200 machines of 60 keys): time,
//     size and the growth of resident memory, at half and at full size.
//
//   bench_rendu_page [page.html]   (with a path: writes the representative
//                                    page there, to look at, and measures nothing)

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "page/page.hpp"
#include "isolation.hpp"
#include "ressources.hpp"

using namespace std::chrono;
using namespace tabloire;

namespace {

// Every field follows from the index, so each run renders the same data. Window 3, for instance,
// gets Contexte 69 (3 * 23), CinqHeures 11 (111 % 100) and red tests, as 3 is a multiple of 3.
// Only window 0 has Devant set.
Fenetre fenetre(int i, int onglets) {
    Fenetre f;
    f.Projet = "projet-" + std::to_string(i);
    f.Teinte = i % 2 ? "#5ac8fa" : "tomato";
    f.Branche = "main";
    f.Devant = i == 0;
    f.Contexte = (i * 23) % 100;
    f.CinqHeures = (i * 37) % 100;
    // Window 3 alone takes -1, outside the 0 to 99 of the others, so the five-window view
    // exercises that value too.
    f.SeptJours = i == 3 ? -1 : (i * 11) % 100;
    f.Cout = 1.25 * i;
    f.Duree = "1 h 10";
    f.Modele = "opus";
    f.Effort = "haut";
    f.SessionVue = "2 min";
    f.TestsRouges = i % 3 == 0;
    f.TestsQuand = "10:42";
    std::vector<Onglet> o;
    // Tab 0 is the "agent" and the rest are "shell"; the flag alternates, starting true.
    for (int k = 0; k < onglets; ++k) o.push_back({k ? "shell" : "agent", k % 2 == 0, "3 min", "make"});
    f.Onglets = std::move(o);
    return f;
}

// The moduli mix the variants among the keys: of 16, six carry an emoji (0, 3, 6, 9, 12, 15) and
// ten an icon, four have "fait" as their last result, and key 1 alone has a Retour of "pris".
tabloire::machines::Machine machine(int i, int touches, bool joignable) {
    tabloire::machines::Machine m;
    m.Nom = "machine-" + std::to_string(i);
    m.Joignable = joignable;
    m.Depuis = minutes(12);
    std::vector<tabloire::machines::Touche> t;
    for (int k = 0; k < touches; ++k) {
        tabloire::machines::Touche x;
        x.ID = "touche-" + std::to_string(k);
        x.Libelle = "Touche " + std::to_string(k);
        x.Genre = k % 2 ? "commande" : "application";
        if (k % 3) {
            x.Icone = std::string(64, 'a');
        } else {
            x.Emoji = "☕";
        }
        x.Dernier = k % 4 == 0 ? "fait" : "";
        x.DernierAge = minutes(3);
        x.Retour = k == 1 ? "pris" : "";
        t.push_back(std::move(x));
    }
    m.Touches = std::move(t);
    return m;
}

Vue vueRepresentative() {
    Vue v;
    EtatPousse e;
    e.Machine = "mac-atelier";
    std::vector<Fenetre> f;
    for (int i = 0; i < 5; ++i) f.push_back(fenetre(i, 3));
    e.Fenetres = std::move(f);
    e.Messagerie = Messagerie{"Messages", 3, true};
    // The state is shared as const, so it must be complete before this line; vueExtreme replaces
    // it whole instead of adding windows to it.
    v.Etat = std::make_shared<const EtatPousse>(std::move(e));
    v.AgeEtat = "à jour";
    v.EtatFrais = true;
    Morceau m;
    m.Titre = "Gymnopédie n° 1";
    m.Artiste = "Erik Satie";
    m.Album = "Gymnopédies";
    m.Pochette = "http://ma.local:8095/imageproxy?path=x&size=512";
    m.Position = 83;
    m.Duree = 205;
    m.Enceinte = "Salon";
    m.Lecteur = "salon";
    m.Volume = 35;
    m.Joue = true;
    m.Palette = {"#1b2a3a", "#5ac8fa"};
    v.Morceau = m;
    for (int i = 0; i < 8; ++i)
        v.Favoris.push_back({"library://album/" + std::to_string(i), "Album " + std::to_string(i), "album",
                             "http://ma.local:8095/imageproxy?path=" + std::to_string(i)});
    v.Enceintes = {{"salon", "Salon"}, {"cuisine", "Cuisine"}};
    v.EnceinteParDefaut = "salon";
    v.Meteo = Meteo{"Bruxelles", 7.4, 5.1, 12, 3, true, 4.2, 9.8, {}};
    v.Systeme = {23, 61, 120000, 8000, 125000000};
    v.Heure = "10:42";
    v.Date = "mardi 15 décembre";
    v.Version = "0123456789ab";
    v.Local = true;
    v.Machines = {machine(0, 16, true), machine(1, 16, false)};
    return v;
}

// Starts from the representative view, so the track, favourites, speakers and weather stay. The
// new state holds windows only: the machine name and the messaging entry are gone. At 200 and 200
// this makes 1,600 tabs and 12,000 keys.
Vue vueExtreme(int fenetres, int machines) {
    Vue v = vueRepresentative();
    EtatPousse e;
    std::vector<Fenetre> f;
    for (int i = 0; i < fenetres; ++i) f.push_back(fenetre(i, 8));
    e.Fenetres = std::move(f);
    v.Etat = std::make_shared<const EtatPousse>(std::move(e));
    // Without this the two representative machines would add to the count asked for.
    v.Machines.clear();
    // Every fifth machine from 0 is unreachable, 40 out of 200.
    for (int i = 0; i < machines; ++i) v.Machines.push_back(machine(i, 60, i % 5 != 0));
    return v;
}

struct Mesure {
    double p50, p99;
    std::size_t taille;
};

// Renders the same view n times. The clock is read before the page is destroyed, so freeing it is
// not in the figure; the size is that of the last render.
Mesure mesurer(const Vue& v, int n) {
    std::vector<double> t;
    std::size_t taille = 0;
    for (int i = 0; i < n; ++i) {
        auto t0 = steady_clock::now();
        std::string page = page::rendrePage(v);
        t.push_back(banc::ms(steady_clock::now() - t0));
        taille = page.size();
    }
    const auto c = banc::centiles(std::move(t));
    return {c.p50, c.p99, taille};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        // The temporary stream is flushed and closed at the end of this statement, before the
        // return.
        std::ofstream(argv[1]) << page::rendrePage(vueRepresentative());
        return 0;
    }
    auto r = mesurer(vueRepresentative(), 2000);
    std::printf("vue représentative : rendu p50 %.3f ms, p99 %.3f ms ; page de %zu octets\n", r.p50, r.p99, r.taille);
    for (auto [fenetres, nMachines] : {std::pair{100, 100}, std::pair{200, 200}}) {
        Vue v = vueExtreme(fenetres, nMachines);
        // Read once the view is built, so its own memory is not counted as growth from rendering.
        long avant = banc::rssKio(getpid());
        auto e = mesurer(v, 20);
        // Each page has been freed by now: the difference is what the process still holds after 20
        // renders, not the peak during one. The second size may also reuse memory kept from the
        // first.
        long apres = banc::rssKio(getpid());
        std::printf("%d fenêtres, %d machines × 60 touches : rendu p50 %.1f ms, p99 %.1f ms ; page de %.2f Mo ; "
                    "mémoire résidente +%.1f Mio\n",
                    fenetres, nMachines, e.p50, e.p99, static_cast<double>(e.taille) / 1e6,
                    static_cast<double>(apres - avant) / 1024.0);
    }
    return 0;
}
