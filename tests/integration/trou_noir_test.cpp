// The black hole the benches put in place of a service whose line is cut:
// connections taken and held, nothing ever answered, all let go with it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "attente.hpp"
#include "client_http.hpp"
#include "plateforme/client/client.hpp"
#include "trou_noir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(TrouNoir, TakesTheConnectionReadsItAndNeverAnswers) {
    essai::TrouNoir trou;
    EXPECT_EQ(trou.base(), "http://127.0.0.1:" + std::to_string(trou.port()));
    essai::Connexion c(trou.port());
    ASSERT_TRUE(c.ouverte()) << "the connection is accepted";
    const std::string requete = essai::texteRequete("GET", "/v1/forecast", {}, {}, false);
    ASSERT_TRUE(c.envoyer(requete));
    EXPECT_TRUE(essai::attendre([&] { return trou.octets() == requete.size(); }));
    EXPECT_EQ(trou.acceptees(), 1u);
    EXPECT_EQ(trou.tenues(), 1u);
    bool fin = false;
    EXPECT_EQ(c.lire(200ms, &fin), "");
    EXPECT_FALSE(fin) << "held, not closed";
    c.fermer();
    EXPECT_TRUE(essai::attendre([&] { return trou.tenues() == 0; })) << "let go once its peer closed it";
}

TEST(TrouNoir, AClientWithADeadlineGivesUpOnIt) {
    essai::TrouNoir trou;
    tabloire::plateforme::ClientHTTP client(200ms);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client.obtenir(trou.base() + "/v1/forecast", 1024);
    const auto duree = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erreur().texte(), "pas de réponse en 0,2 s");
    EXPECT_NE(r.erreur().detail().find(trou.base()), std::string::npos) << r.erreur().detail();
    EXPECT_GE(duree, 190ms) << "it waited for an answer rather than being refused";
    EXPECT_EQ(trou.acceptees(), 1u);
}

TEST(TrouNoir, ItsConnectionsCloseWithIt) {
    auto trou = std::make_unique<essai::TrouNoir>();
    const unsigned short port = trou->port();
    essai::Connexion a(port), b(port);
    ASSERT_TRUE(essai::attendre([&] { return trou->tenues() == 2; }));
    trou.reset();
    EXPECT_TRUE(a.fermeeParLePair(1000ms));
    EXPECT_TRUE(b.fermeeParLePair(1000ms));
    // And its port listens again for whoever takes it next.
    essai::TrouNoir encore(port);
    EXPECT_EQ(encore.port(), port);
}

// A server that stops does not wait out a service that never answers: the
// request in flight ends soon after `interrompre`, and no new one leaves.
TEST(TrouNoir, AnInterruptedClientGivesUpAtOnce) {
    essai::TrouNoir trou;
    tabloire::plateforme::ClientHTTP client(10s);
    std::optional<tabloire::plateforme::Resultat<tabloire::plateforme::ReponseSortante>> r;
    std::jthread fil([&] { r.emplace(client.obtenir(trou.base() + "/v1/forecast", 1024)); });
    ASSERT_TRUE(essai::attendre([&] { return trou.acceptees() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    client.interrompre();
    fil.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "not the 10 s deadline";
    ASSERT_TRUE(r && !r->ok());
    EXPECT_EQ(r->erreur().texte(), "échange interrompu : le serveur s'arrête");
    auto apres = client.obtenir(trou.base() + "/", 1024);
    ASSERT_FALSE(apres.ok());
    EXPECT_EQ(trou.acceptees(), 1u) << "no new request leaves";
}

}  // namespace
