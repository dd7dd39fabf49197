#include <gtest/gtest.h>

#include <string>

#include "client_http.hpp"
#include "serveur_essai.hpp"

namespace {

using namespace std::chrono_literals;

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

}  // namespace
