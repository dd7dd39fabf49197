// GET /visualiseur and GET /essai/trames over real HTTP: what the screen's
// page needs to reach the music server's relay, and the recorded frames of
// its self-test.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "client_http.hpp"
#include "musique/musique.hpp"
#include "reseau_essai.hpp"
#include "serveur_essai.hpp"

namespace {

TEST(Visualiseur, TheScreenGetsTheOffsetTheTokenAndTheRelayNeverCached) {
    essai::ServeurEssai s;
    // The https scheme and the trailing slash both matter to the expected relay: it must come out
    // as wss, on the same host and port, with a single slash before the path.
    s.parametres.configuration.musicAssistant = "https://ma.atelier:8443/";
    // The quotes inside the token check that it is escaped in the JSON body.
    s.parametres.configuration.musicJeton = "jeton \"secret\"";
    s.parametres.configuration.decalage = -500;
    s.demarrer();
    auto r = essai::requete(s.port(), "GET", "/visualiseur");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 200);
    EXPECT_EQ(r->entete("content-type"), "application/json");
    EXPECT_EQ(r->entete("cache-control"), "no-store");
    EXPECT_EQ(r->corps,
              "{\"decalage_ms\":-500,\"jeton\":\"jeton \\\"secret\\\"\","
              "\"relais\":\"wss://ma.atelier:8443/milkdrop_visualizer\"}\n");
}

TEST(Visualiseur, WithoutATokenTheScreenIsToldWhy) {
    essai::ServeurEssai s;
    s.demarrer();
    auto r = essai::requete(s.port(), "GET", "/visualiseur");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 503);
    EXPECT_EQ(r->corps, std::string(tabloire::ErrJetonAbsent.texte) + "\n");
}

// Another computer never gets the token, and is refused before the token is
// even looked at.
TEST(Visualiseur, AnotherComputerIsRefusedWithOrWithoutAToken) {
    essai::EspaceReseau reseau;
    if (!reseau.pret()) GTEST_SKIP() << "no network namespace here (root and iproute2 needed)";
    // The empty token comes first: with none set, the screen itself would get 503, so a 403 here
    // shows that the caller's address is checked before the token.
    for (const char* jeton : {"", "secret"}) {
        essai::ServeurEssai s;
        // Port 0 lets the system pick a free port, so s.port() is read only after demarrer().
        s.parametres.configuration.adresse = reseau.adresseHote() + ":0";
        s.parametres.configuration.musicJeton = jeton;
        s.demarrer();
        int statut = -1;
        const std::string sortie = reseau.executer(essai::executableClientEssai() + " " + reseau.adresseHote() +
                                                       " " + std::to_string(s.port()) + " GET /visualiseur",
                                                   &statut);
        ASSERT_EQ(statut, 0) << jeton;
        EXPECT_EQ(sortie, "403\nréservé à l'écran\n") << jeton;
    }
}

// Reads the eight bytes after a frame's first byte, most significant first: a tail of 01 02 gives
// 258. The cast keeps bytes above 127 from being sign-extended. Nothing checks bounds, so the
// caller must ensure that debut + 9 bytes exist.
std::int64_t horodatage(const std::string& o, std::size_t debut) {
    std::uint64_t t = 0;
    for (std::size_t i = 0; i < 8; ++i) t = (t << 8) | static_cast<unsigned char>(o[debut + 1 + i]);
    return static_cast<std::int64_t>(t);
}

TEST(TramesDEssai, FortyThreeFramesOfOneSecondAt44100Hz) {
    essai::ServeurEssai s;
    s.demarrer();
    auto r = essai::requete(s.port(), "GET", "/essai/trames");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 200);
    EXPECT_EQ(r->entete("content-type"), "application/octet-stream");
    // 43 frames of 1 + 8 + 1024 = 1033 bytes. An ASSERT, because the loop below indexes the body
    // without checks.
    ASSERT_EQ(r->corps.size(), 44419u);
    int courts = 0;
    double moyenne = 0;
    for (std::size_t k = 0; k < 43; ++k) {
        const std::size_t debut = k * 1033;
        EXPECT_EQ(static_cast<unsigned char>(r->corps[debut]), 22) << k;
        // Frame 0 has no predecessor, and debut - 1033 would wrap around.
        if (k > 0) {
            const auto ecart = horodatage(r->corps, debut) - horodatage(r->corps, debut - 1033);
            EXPECT_TRUE(ecart == 23220 || ecart == 23219) << k << " : " << ecart;
            if (ecart == 23219) ++courts;
        }
        for (std::size_t i = 9; i < 1033; ++i) moyenne += static_cast<unsigned char>(r->corps[debut + i]);
    }
    // 1024 samples at 44100 Hz last 23219.95 µs. Over 42 gaps, whole steps of 23220 would run
    // about 1.9 µs too long, so two gaps are one shorter.
    EXPECT_EQ(courts, 2);
    EXPECT_NEAR(moyenne / (43 * 1024), 128, 4) << "samples centred on 128";
}

}  // namespace
