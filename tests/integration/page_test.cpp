#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "attente.hpp"
#include "client_http.hpp"
#include "faux_ma.hpp"
#include "horloge_manuelle.hpp"
#include "machine_essai.hpp"
#include "reseau_essai.hpp"
#include "serveur_essai.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The server's music on this fake, with a token.
void brancherMusique(essai::ServeurEssai& s, const essai::FauxMA& ma) {
    s.parametres.configuration.musicAssistant = ma.base();
    s.parametres.configuration.musicJeton = "jeton";
}

std::size_t occurrences(const std::string& texte, const std::regex& motif) {
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(texte.begin(), texte.end(), motif),
                                                  std::sregex_iterator()));
}

TEST(PageServie, RootOnlyAndItsMethods) {
    essai::ServeurEssai s;
    s.demarrer();
    auto r = essai::requete(s.port(), "GET", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 200);
    EXPECT_EQ(r->entete("content-type"), "text/html; charset=utf-8");
    EXPECT_TRUE(r->corps.starts_with("<!DOCTYPE html><html lang=\"fr\" data-page=\"projets\">"));
    EXPECT_NE(r->corps.find("<meta name=\"version\" content=\"" + *s.parametres.version + "\">"), std::string::npos);
    // The test client is on loopback: the screen itself.
    EXPECT_EQ(r->corps.find("touches réservées à l'écran"), std::string::npos);

    for (const char* chemin : {"/autre", "/favicon.ico", "/api"}) {
        auto a = essai::requete(s.port(), "GET", chemin);
        ASSERT_TRUE(a) << chemin;
        EXPECT_EQ(a->statut, 404) << chemin;
        EXPECT_EQ(a->corps, "404 page not found\n") << chemin;
    }

    essai::Connexion c(s.port());
    c.envoyer(essai::texteRequete("HEAD", "/", {}, {}, false));
    auto t = c.lireReponse(2000ms, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->statut, 200);
    EXPECT_EQ(t->entete("content-type"), "text/html; charset=utf-8");
    EXPECT_TRUE(t->corps.empty());
    // Nothing follows the headers: the next answer is the next request's.
    c.envoyer(essai::texteRequete("GET", "/sante", {}, {}, true));
    auto suite = c.lireReponse(2000ms);
    ASSERT_TRUE(suite);
    EXPECT_EQ(suite->corps, "{\"etat\":\"ok\"}\n");

    auto p = essai::requete(s.port(), "POST", "/sante");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->statut, 405);
    EXPECT_TRUE(p->aEntete("allow"));
    EXPECT_NE(p->entete("allow").find("GET"), std::string::npos);
}

TEST(PageServie, APushShowsItsWindow) {
    essai::ServeurEssai s;
    s.demarrer();
    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat",
                             R"({"machine":"poste","fenetres":[{"projet":"atelier<b>","teinte":"#3a7","contexte":40}]})")
                  ->statut,
              204);
    auto r = essai::requete(s.port(), "GET", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 200);
    EXPECT_NE(r->corps.find("data-zone=\"fenetre:atelier&lt;b&gt;\""), std::string::npos);
    EXPECT_NE(r->corps.find("<span class=\"nom\">atelier&lt;b&gt;</span>"), std::string::npos);
    EXPECT_NE(r->corps.find("style=\"--colonnes: 1;\""), std::string::npos);
    EXPECT_EQ(r->corps.find("aucune fenêtre de travail ouverte"), std::string::npos);
}

// A render that fails (here the time of day cannot be read) is logged and
// answers 500; the next one, and the other routes, are not affected.
TEST(PageServie, AFailedRenderIsLoggedAndAnswers500) {
    std::atomic<bool> enPanne = false;
    tabloire::Horloges h;
    h.murale = [&enPanne] {
        if (enPanne) throw std::runtime_error("horloge illisible");
        return std::chrono::system_clock::now();
    };
    essai::ServeurEssai s(h);
    s.demarrer();
    enPanne = true;
    auto r = essai::requete(s.port(), "GET", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 500);
    EXPECT_EQ(r->corps, "500 Internal Server Error\n");
    EXPECT_TRUE(s.attendreLigne("rendu de la page : horloge illisible"));
    EXPECT_EQ(essai::requete(s.port(), "GET", "/sante")->statut, 200);
    enPanne = false;
    EXPECT_EQ(essai::requete(s.port(), "GET", "/")->statut, 200);
}

// From another computer the page is the same but every command is inert:
// the transport, the chooser, the favourites and the machine keys are
// disabled and carry nothing to send, and the volume block is absent.
TEST(PageServie, ARemoteComputerSeesInertControls) {
    essai::EspaceReseau reseau;
    if (!reseau.pret()) GTEST_SKIP() << "no network namespace here (root and iproute2 needed)";
    essai::FauxMA ma;
    ma.lecteurs(json::array({essai::lecteur("salon", "Salon", "playing")}));
    ma.bibliotheque("albums", json::array({{{"uri", "a:1"}, {"name", "Un"}, {"metadata", {{"images", json::array()}}}}}));
    essai::ServeurEssai s;
    s.parametres.configuration.adresse = reseau.adresseHote() + ":0";
    brancherMusique(s, ma);
    s.brancherMachines({{"atelier", "a"}}, essai::dureesCourtes());
    s.demarrer();
    essai::MachineEssai m(s.portMachines());
    ASSERT_EQ((*m.bonjour("atelier", "a"))["type"], "bienvenue");
    auto avant = s.reveils();
    m.envoyer(json{{"type", "touches"}, {"touches", {essai::touche("cafe", "Café")}}});
    ASSERT_TRUE(essai::attendre([&] { return s.reveils() > avant; }));

    int statut = -1;
    const std::string sortie = reseau.executer(essai::executableClientEssai() + " " + reseau.adresseHote() + " " +
                                                   std::to_string(s.port()) + " GET /",
                                               &statut);
    ASSERT_EQ(statut, 0);
    ASSERT_TRUE(sortie.starts_with("200\n")) << sortie.substr(0, 200);
    // The markup, without the script, which names the same attributes.
    const std::string page = sortie.substr(4, sortie.rfind("<script>") - 4);
    // The page has what it shows: the track, the favourite, the key.
    EXPECT_NE(page.find("Titre de Salon"), std::string::npos);
    EXPECT_NE(page.find("aria-label=\"jouer Un\""), std::string::npos);
    EXPECT_NE(page.find("aria-label=\"Café\""), std::string::npos);
    EXPECT_NE(page.find("<span class=\"reserve\">touches réservées à l'écran</span>"), std::string::npos);
    for (const char* attribut : {"data-commande", "data-media", "data-touche", "data-ouvre-enceintes", "data-confirmer"}) {
        EXPECT_EQ(page.find(attribut), std::string::npos) << attribut;
    }
    EXPECT_EQ(page.find("class=\"volume\""), std::string::npos);
    // Three transport keys, the chooser, one favourite, one machine key: all disabled.
    const std::regex inerte(R"re(<button type="button" class="touche[^"]* inerte" disabled="")re");
    EXPECT_EQ(occurrences(page, inerte), 6u);
    EXPECT_EQ(occurrences(page, std::regex("<button type=\"button\" class=\"touche")),
              6u + 1u /* the speaker in the list */);
}

// Every source failing at once: the music server stalls, the weather service
// is down, nothing was pushed, no machine. The page comes within the music's
// bound with its notices, and meanwhile the rest of the server goes on.
TEST(PageServie, EverySourceFailingAtOnce) {
    essai::FauxMA ma;
    ma.script("players/all", 200, "[]", 5000ms);
    essai::ServeurEssai s;
    brancherMusique(s, ma);
    s.parametres.configuration.meteo = "50.85,4.35";
    s.parametres.configuration.meteoPrevisions = "http://127.0.0.1:1";
    s.demarrer();
    essai::Flux flux(s.port());
    ASSERT_TRUE(flux.ouvert());

    std::optional<essai::Reponse> page;
    std::atomic<bool> arrivee = false;
    std::thread lecteur([&] {
        page = essai::requete(s.port(), "GET", "/", {}, {}, 10s);
        arrivee = true;
    });
    ASSERT_TRUE(essai::attendre([&] { return ma.nombre("players/all") > 0; }));
    // The page is waiting for the music: the rest is not.
    auto sante = essai::requete(s.port(), "GET", "/sante", {}, {}, 2s);
    ASSERT_TRUE(sante);
    EXPECT_EQ(sante->statut, 200);
    EXPECT_EQ(essai::requete(s.port(), "POST", "/etat", R"({"machine":"poste"})", {}, 2s)->statut, 204);
    EXPECT_EQ(flux.suivant(2s), essai::evenementEtat);
    EXPECT_FALSE(arrivee) << "the page came before the music server was given up";
    lecteur.join();

    ASSERT_TRUE(page);
    EXPECT_EQ(page->statut, 200);
    const std::string& p = page->corps;
    EXPECT_NE(p.find("<div class=\"alerte\">music assistant — "), std::string::npos);
    EXPECT_NE(p.find("data-zone=\"spectre\" class=\"spectre verre\" data-etat=\"erreur\""), std::string::npos);
    EXPECT_EQ(p.find("data-zone=\"meteo\""), std::string::npos) << "no weather card without weather";
    EXPECT_EQ(p.find("class=\"choix-page\" data-vers=\"touches\""), std::string::npos) << "no keys page without machines";
    // The view had read the pushed state before it asked the music.
    EXPECT_NE(p.find("aucune fenêtre de travail ouverte"), std::string::npos);
    EXPECT_EQ(occurrences(p, std::regex("<script>")), 1u);
}

// A page woken by a push must get a view that holds it, even when a view
// started before the push is still being assembled (here held by a slow
// music server): the request waits for the next one rather than take it.
TEST(PageServie, APageAskedAfterAPushHoldsIt) {
    essai::FauxMA ma;
    // Slower than a view waits: the second view shares the read in flight,
    // or takes its reading once it lands, the first view having given up.
    ma.script("players/all", 200, "[]", 1500ms);
    essai::ServeurEssai s;
    brancherMusique(s, ma);
    s.demarrer();

    std::optional<essai::Reponse> avant;
    std::thread premier([&] { avant = essai::requete(s.port(), "GET", "/", {}, {}, 10s); });
    ASSERT_TRUE(essai::attendre([&] { return ma.nombre("players/all") == 1; }));
    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat", R"({"machine":"poste","fenetres":[{"projet":"apres"}]})")->statut,
              204);
    auto apres = essai::requete(s.port(), "GET", "/", {}, {}, 10s);
    premier.join();
    ASSERT_TRUE(avant);
    ASSERT_TRUE(apres);
    EXPECT_EQ(avant->corps.find("data-zone=\"fenetre:apres\""), std::string::npos) << "read before the push";
    EXPECT_NE(apres->corps.find("data-zone=\"fenetre:apres\""), std::string::npos);
    EXPECT_EQ(ma.nombre("players/all"), 1) << "one read, shared";
}

// The badges and notices of a full scene, from the real sources over our
// fakes: eight favourites give "+1", sixteen keys give "+1", a machine that
// went away gives "!" and its age, a busy tab counts on the projects button.
TEST(PageServie, BadgesAndNoticesFromTheSources) {
    essai::FauxMA ma;
    ma.lecteurs(json::array({essai::lecteur("salon", "Salon", "paused")}));
    json albums = json::array();
    for (int i = 0; i < 8; ++i) {
        albums.push_back({{"uri", "a:" + std::to_string(i)}, {"name", "Album " + std::to_string(i)},
                          {"metadata", {{"images", json::array()}}}});
    }
    ma.bibliotheque("albums", albums);
    essai::ServeurEssai s;
    brancherMusique(s, ma);
    s.brancherMachines({{"atelier", "a"}, {"garage", "g"}}, essai::dureesCourtes());
    s.demarrer();

    essai::MachineEssai atelier(s.portMachines());
    ASSERT_EQ((*atelier.bonjour("atelier", "a"))["type"], "bienvenue");
    json touches = json::array();
    for (int i = 0; i < 16; ++i) touches.push_back(essai::touche("t" + std::to_string(i), "T" + std::to_string(i)));
    auto avant = s.reveils();
    atelier.envoyer(json{{"type", "touches"}, {"touches", touches}});
    ASSERT_TRUE(essai::attendre([&] { return s.reveils() > avant; }));
    {
        essai::MachineEssai garage(s.portMachines());
        ASSERT_EQ((*garage.bonjour("garage", "g"))["type"], "bienvenue");
        avant = s.reveils();
    }
    ASSERT_TRUE(essai::attendre([&] { return s.reveils() > avant; })) << "the garage's departure";
    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat",
                             R"({"machine":"poste","fenetres":[{"projet":"p","onglets":[{"role":"agent","occupe":true}]}]})")
                  ->statut,
              204);

    auto r = essai::requete(s.port(), "GET", "/");
    ASSERT_TRUE(r);
    const std::string& p = r->corps;
    EXPECT_NE(p.find(R"(<span data-zone="badge-projets" class="badge">1</span>)"), std::string::npos);
    EXPECT_NE(p.find(R"(<span data-zone="badge-musique" class="badge"><svg)"), std::string::npos) << "the pause icon";
    EXPECT_NE(p.find(R"(<span data-zone="badge-touches" class="badge ambre">!</span>)"), std::string::npos);
    EXPECT_NE(p.find(R"(<span class="encore">+1</span></div></div></section>)"), std::string::npos) << "favourites";
    EXPECT_NE(p.find(R"(</div><span class="encore">+1</span></div>)"), std::string::npos) << "keys, after the grid";
    EXPECT_NE(p.find("Titre de Salon"), std::string::npos);
    EXPECT_NE(p.find("<div class=\"ou\">Salon · en pause</div>"), std::string::npos);
    EXPECT_NE(p.find("class=\"pastille-machine injoignable\" data-machine=\"garage\""), std::string::npos);
    EXPECT_NE(p.find("<span class=\"age\">injoignable depuis "), std::string::npos);
    EXPECT_EQ(p.find("aucune touche"), std::string::npos) << "the garage never declared keys, and is unreachable";
}

// Clocks that stand still: views assembled one after the other then render
// the same bytes, whatever minute the test runs across.
tabloire::Horloges horlogesArretees() {
    tabloire::Horloges h;
    h.murale = essai::HorlogeManuelle().horloge();
    h.monotone = [t = std::chrono::steady_clock::now()] { return t; };
    return h;
}

// Every client of one render is sent the same bytes, HEAD announces their
// length; a new state renders a new page, which its own clients share in turn.
TEST(PageServie, TheClientsOfOneRenderShareItsBytesAndANewStateMakesANewPage) {
    essai::ServeurEssai s(horlogesArretees());
    s.demarrer();
    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat", R"({"machine":"poste","fenetres":[{"projet":"premier"}]})")
                  ->statut,
              204);
    // Both asked before either reads.
    essai::Connexion a(s.port()), b(s.port());
    a.envoyer(essai::texteRequete("GET", "/"));
    b.envoyer(essai::texteRequete("GET", "/"));
    auto ra = a.lireReponse(), rb = b.lireReponse();
    ASSERT_TRUE(ra);
    ASSERT_TRUE(rb);
    ASSERT_EQ(ra->statut, 200);
    EXPECT_EQ(ra->corps, rb->corps);
    EXPECT_EQ(ra->entete("content-length"), std::to_string(ra->corps.size()));
    EXPECT_NE(ra->corps.find("data-zone=\"fenetre:premier\""), std::string::npos);
    essai::Connexion t(s.port());
    t.envoyer(essai::texteRequete("HEAD", "/"));
    auto tete = t.lireReponse(2000ms, true);
    ASSERT_TRUE(tete);
    EXPECT_EQ(tete->statut, 200);
    EXPECT_EQ(tete->entete("content-length"), std::to_string(ra->corps.size()));
    EXPECT_TRUE(tete->corps.empty());

    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat", R"({"machine":"poste","fenetres":[{"projet":"second"}]})")
                  ->statut,
              204);
    auto c = essai::requete(s.port(), "GET", "/"), d = essai::requete(s.port(), "GET", "/");
    ASSERT_TRUE(c);
    ASSERT_TRUE(d);
    EXPECT_NE(c->corps, ra->corps);
    EXPECT_EQ(c->corps, d->corps);
    EXPECT_NE(c->corps.find("data-zone=\"fenetre:second\""), std::string::npos);
    EXPECT_EQ(c->corps.find("data-zone=\"fenetre:premier\""), std::string::npos);
}

// Through the composition root, a bound on what answers in flight hold far
// below one page: a client that reads a few bytes of the page and stops holds
// that page; a later client, whose view renders the same bytes (the clocks
// stand still), still gets all of it: the page is held once, not once per
// client. An answer with a body of its own is refused with 503 until the
// slow reader has gone.
TEST(PageServie, PastTheBoundOnAnswersInFlightOnlyNewBodiesAreRefused) {
    essai::ServeurEssai s(horlogesArretees());
    s.parametres.limiteEnvois = 256 * 1024;
    s.demarrer();
    // 800,000 "<" in a project's name: a page of several megabytes, more than
    // the kernel's buffers take for a client that does not read.
    std::string nom(800 * 1000, '<');
    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat", R"({"fenetres":[{"projet":")" + nom + R"("}]})")->statut, 204);

    essai::Connexion lente(s.port());
    int petit = 4096;
    ::setsockopt(lente.descripteur(), SOL_SOCKET, SO_RCVBUF, &petit, sizeof petit);
    lente.envoyer(essai::texteRequete("GET", "/", {}, {}, false));
    ASSERT_TRUE(lente.lireLigne(10s).value_or("").starts_with("HTTP/1.1 200"));  // its page is being sent

    auto page = essai::requete(s.port(), "GET", "/", {}, {}, 10s);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->statut, 200);
    EXPECT_GT(page->corps.size(), 3u * 1000 * 1000);
    EXPECT_TRUE(page->corps.ends_with("</body></html>\n")) << "the whole page";

    auto vue = essai::requete(s.port(), "GET", "/api/vue", {}, {}, 10s);
    ASSERT_TRUE(vue);
    EXPECT_EQ(vue->statut, 503);
    EXPECT_EQ(vue->entete("retry-after"), "2");
    EXPECT_EQ(vue->corps, "503 Service Unavailable\n");
    // Small answers are never refused.
    EXPECT_EQ(essai::requete(s.port(), "GET", "/sante")->statut, 200);

    // Once the slow reader has gone, the view goes out, alone, though larger
    // than the bound.
    lente.fermer();
    std::optional<essai::Reponse> ensuite;
    EXPECT_TRUE(essai::attendre([&] {
        ensuite = essai::requete(s.port(), "GET", "/api/vue", {}, {}, 10s);
        return ensuite && ensuite->statut == 200;
    }));
    ASSERT_TRUE(ensuite);
    EXPECT_GT(ensuite->corps.size(), 256u * 1024);
}

}  // namespace
