#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "client_http.hpp"
#include "plateforme/ecoute.hpp"
#include "plateforme/http/locale.hpp"
#include "plateforme/lancement.hpp"
#include "reseau_essai.hpp"
#include "serveur_essai.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

boost::asio::awaitable<void> direLocale(tabloire::plateforme::Echange& e) {
    co_await e.repondreTexte(200, tabloire::plateforme::estLocale(e) ? "locale" : "distante");
}

boost::asio::awaitable<void> servir(tabloire::plateforme::ServeurHTTP& h) {
    tabloire::plateforme::Erreur fin = co_await h.servir();
    ADD_FAILURE() << fin.texte();
}

// Runs the test client inside the namespace against `port` of this host.
std::string depuisLoin(const essai::EspaceReseau& reseau, unsigned short port, const std::string& args) {
    int statut = -1;
    auto sortie = reseau.executer(
        essai::executableClientEssai() + " " + reseau.adresseHote() + " " + std::to_string(port) + " " + args, &statut);
    EXPECT_EQ(statut, 0) << args;
    return sortie;
}

// The screen is told from other clients by the TCP peer alone: a peer in
// another network namespace, or this host reached through a network address,
// is remote whatever the request's headers claim.
TEST(EstLocale, TheTcpPeerDecidesNotTheHeaders) {
    essai::EspaceReseau reseau;
    if (!reseau.pret()) GTEST_SKIP() << "no network namespace here (root and iproute2 needed)";

    tabloire::plateforme::Journal journal([](std::string_view) {});
    auto io = std::make_unique<asio::io_context>();
    auto table = std::make_shared<tabloire::plateforme::TableDesRoutes>();
    table->ajouter("GET /essai/locale", direLocale);
    auto boucle = tabloire::plateforme::ouvrirEcoute(io->get_executor(), "127.0.0.1:0");
    auto veth = tabloire::plateforme::ouvrirEcoute(io->get_executor(), reseau.adresseHote() + ":0");
    ASSERT_TRUE(boucle.ok() && veth.ok());
    auto h1 = std::make_unique<tabloire::plateforme::ServeurHTTP>(std::move(*boucle), table, journal);
    auto h2 = std::make_unique<tabloire::plateforme::ServeurHTTP>(std::move(*veth), table, journal);
    tabloire::plateforme::lancer(io->get_executor(), servir(*h1), journal, "http");
    tabloire::plateforme::lancer(io->get_executor(), servir(*h2), journal, "http");
    std::thread fil([&] { io->run(); });

    unsigned short portVeth = h2->point().port();
    EXPECT_EQ(essai::requete(h1->point().port(), "GET", "/essai/locale")->corps, "locale\n");
    EXPECT_EQ(depuisLoin(reseau, portVeth, "GET /essai/locale"), "200\ndistante\n");
    EXPECT_EQ(depuisLoin(reseau, portVeth, "GET /essai/locale '' 'X-Forwarded-For: 127.0.0.1' 'X-Real-IP: ::1'"),
              "200\ndistante\n");
    {
        // This host through its own network address is not the screen either.
        essai::Connexion c(portVeth, reseau.adresseHote());
        ASSERT_TRUE(c.ouverte());
        c.envoyer(essai::texteRequete("GET", "/essai/locale"));
        auto r = c.lireReponse(3000ms);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->corps, "distante\n");
    }

    io->stop();
    fil.join();
    h1.reset();
    h2.reset();
    io.reset();
}

// The server listening on this host's side of the pair: a remote computer
// may push its state, but the commands are the screen's alone.
TEST(EstLocale, ARemoteComputerPushesButDoesNotCommand) {
    essai::EspaceReseau reseau;
    if (!reseau.pret()) GTEST_SKIP() << "no network namespace here (root and iproute2 needed)";
    essai::ServeurEssai s;
    s.parametres.configuration.adresse = reseau.adresseHote() + ":0";
    s.demarrer();

    EXPECT_EQ(depuisLoin(reseau, s.port(), R"(POST /etat '{"machine":"loin"}')"), "204\n");
    EXPECT_EQ(s.app().depot().Lire().etat->Machine, "loin");
    // Pressing a key is the screen's alone, whatever the body.
    EXPECT_EQ(depuisLoin(reseau, s.port(), R"(POST /touche '{"machine":"a","touche":"b"}' 'Content-Type: application/json')"),
              "403\nréservé à l'écran\n");
    EXPECT_EQ(depuisLoin(reseau, s.port(), R"(POST /musique '{"commande":"suivant","lecteur":"a"}' 'Content-Type: application/json')"),
              "403\nréservé à l'écran\n");

    essai::ServeurEssai ecran;
    ecran.demarrer();
    EXPECT_EQ(essai::requete(ecran.port(), "POST", "/touche", "{}", {{"Content-Type", "application/json"}})->statut, 503)
        << "the screen itself gets past the first check";
}

}  // namespace
