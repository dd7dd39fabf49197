#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client_http.hpp"
#include "plateforme/http/locale.hpp"
#include "plateforme/travaux.hpp"
#include "reseau_essai.hpp"
#include "application/serveur.hpp"
#include "plateforme/ecoute.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

boost::asio::awaitable<void> direLocale(plateforme::Echange& e) {
    co_await e.repondreTexte(200, plateforme::estLocale(e) ? "locale" : "distante");
}

boost::asio::awaitable<void> servir(plateforme::ServeurHTTP& h) { co_await h.servir(); }

// The screen is told from other clients by the TCP peer alone: a peer in
// another network namespace, or this host reached through a network address,
// is remote whatever the request's headers claim.
TEST(EstLocale, TheTcpPeerDecidesNotTheHeaders) {
    essai::EspaceReseau reseau;
    if (!reseau.pret()) GTEST_SKIP() << "no network namespace here (root and iproute2 needed)";

    std::vector<std::string> lignes;
    plateforme::Journal journal([&](std::string_view l) { lignes.emplace_back(l); });
    auto io = std::make_unique<asio::io_context>();
    plateforme::Travaux travaux(1);
    tabloire::serveur srv(journal, travaux);
    auto table = std::make_shared<plateforme::TableDesRoutes>();
    table->ajouter("GET /essai/locale", direLocale);
    table->ajouter("POST /etat", [&](plateforme::Echange& e) { return srv.recevoirEtat(e); });
    table->ajouter("POST /touche", [&](plateforme::Echange& e) { return srv.appuyerTouche(e); });
    table->ajouter("POST /musique", [&](plateforme::Echange& e) { return srv.commanderMusique(e); });

    auto boucle = plateforme::ouvrirEcoute(io->get_executor(), "127.0.0.1:0");
    auto veth = plateforme::ouvrirEcoute(io->get_executor(), reseau.adresseHote() + ":0");
    ASSERT_TRUE(boucle.ok() && veth.ok());
    auto h1 = std::make_unique<plateforme::ServeurHTTP>(std::move(*boucle), table, journal);
    auto h2 = std::make_unique<plateforme::ServeurHTTP>(std::move(*veth), table, journal);
    asio::co_spawn(*io, servir(*h1), asio::detached);
    asio::co_spawn(*io, servir(*h2), asio::detached);
    std::thread fil([&] { io->run(); });

    auto portVeth = std::to_string(h2->point().port());
    auto depuisLoin = [&](const std::string& args) {
        int statut = -1;
        auto sortie = reseau.executer(essai::executableClientEssai() + " " + reseau.adresseHote() + " " + portVeth +
                                          " " + args,
                                      &statut);
        EXPECT_EQ(statut, 0) << args;
        return sortie;
    };

    EXPECT_EQ(essai::requete(h1->point().port(), "GET", "/essai/locale")->corps, "locale\n");
    EXPECT_EQ(depuisLoin("GET /essai/locale"), "200\ndistante\n");
    EXPECT_EQ(depuisLoin("GET /essai/locale '' 'X-Forwarded-For: 127.0.0.1' 'X-Real-IP: ::1'"), "200\ndistante\n");
    {
        // This host through its own network address is not the screen either.
        essai::Connexion c(h2->point().port(), reseau.adresseHote());
        ASSERT_TRUE(c.ouverte());
        c.envoyer(essai::texteRequete("GET", "/essai/locale"));
        auto r = c.lireReponse(3000ms);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->corps, "distante\n");
    }
    // A push from a remote computer is accepted like a local one.
    EXPECT_EQ(depuisLoin(R"(POST /etat '{"machine":"loin"}')"), "204\n");
    EXPECT_EQ(srv.depot.Lire().etat->Machine, "loin");
    // Pressing a key is the screen's alone, whatever the body.
    EXPECT_EQ(depuisLoin(R"(POST /touche '{"machine":"a","touche":"b"}' 'Content-Type: application/json')"),
              "403\nréservé à l'écran\n");
    EXPECT_EQ(depuisLoin(R"(POST /musique '{"commande":"suivant","lecteur":"a"}' 'Content-Type: application/json')"),
              "403\nréservé à l'écran\n");
    EXPECT_EQ(essai::requete(h1->point().port(), "POST", "/touche", "{}", {{"Content-Type", "application/json"}})->statut,
              503)
        << "the screen itself gets past the first check";

    io->stop();
    fil.join();
    travaux.arreter();
    srv.arreter();
    h1.reset();
    h2.reset();
    io.reset();
}

}  // namespace
