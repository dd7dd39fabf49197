/*
 * Checks the event stream at /flux on a server started inside each test: when it writes, what it
 * writes and when it lets go of a client. A change comes either from a POST to /etat or from a
 * direct call to Signaler on the server's diffuseur, and the test then reads the blocks that reach
 * its connection. The diffuseur's nombre counts the subscribed streams; several tests wait on it
 * before they signal, so that a missing event cannot come from a late subscription.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include <boost/asio/post.hpp>

#include "attente.hpp"
#include "client_http.hpp"
#include "serveur_essai.hpp"

namespace {

using essai::attendre;
using namespace std::chrono_literals;
using essai::Flux;

// A failed ASSERT here returns from this helper alone: the failure is recorded, but the calling
// test goes on to its own checks.
void pousser(unsigned short port, const std::string& corps = R"({"machine":"mac"})") {
    auto r = essai::requete(port, "POST", "/etat", corps);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->statut, 204);
}

TEST(Flux, HeadersAtOnceThenNothingUntilAChange) {
    essai::ServeurEssai s;
    s.demarrer();
    Flux f(s.port());
    ASSERT_TRUE(f.ouvert());
    EXPECT_EQ(f.entetes().entete("content-type"), "text/event-stream");
    EXPECT_EQ(f.entetes().entete("cache-control"), "no-cache");
    EXPECT_EQ(f.entetes().entete("connection"), "keep-alive");
    EXPECT_FALSE(f.suivant(300ms)) << "nothing is sent at connection time";
    pousser(s.port());
    EXPECT_EQ(f.suivant(2000ms), std::string(essai::evenementEtat));
}

TEST(Flux, OnePushGivesEachStreamOneEvent) {
    essai::ServeurEssai s;
    s.demarrer();
    Flux a(s.port());
    Flux b(s.port());
    ASSERT_TRUE(attendre([&] { return s.app().diffuseur().nombre() == 2; }));
    pousser(s.port());
    EXPECT_EQ(a.suivant(2000ms), std::string(essai::evenementEtat));
    EXPECT_EQ(b.suivant(2000ms), std::string(essai::evenementEtat));
    // The second wait can be short: b has already had the 200 ms spent on a in which to receive an
    // extra event.
    EXPECT_FALSE(a.suivant(200ms));
    EXPECT_FALSE(b.suivant(10ms));
}

// With the I/O threads held, ten wake-ups find the stream unable to act on
// them: the one it was waiting for and the one its queue keeps give two
// events at most, and at least one.
TEST(Flux, WakeUpsWhileAStreamIsBusyCoalesce) {
    essai::ServeurEssai s;
    s.demarrer();
    Flux f(s.port());
    ASSERT_TRUE(attendre([&] { return s.app().diffuseur().nombre() == 1; }));
    // Both I/O threads held.
    std::latch tenu(2), libere(1);
    // Each handler blocks the thread that runs it, so the second one can count down only on
    // another thread: tenu reaches zero once two threads are held.
    for (int i = 0; i < 2; ++i) {
        boost::asio::post(s.app().executeur(), [&] {
            tenu.count_down();
            libere.wait();
        });
    }
    tenu.wait();
    for (int i = 0; i < 10; ++i) s.app().diffuseur().Signaler();
    libere.count_down();
    EXPECT_EQ(f.suivant(2000ms), std::string(essai::evenementEtat));
    auto suite = f.tout(300ms);
    EXPECT_LE(suite.size(), 1u) << "never more than two events";
}

TEST(Flux, TheLastOfManyPushesIsFollowedByAnEvent) {
    essai::ServeurEssai s;
    s.demarrer();
    Flux f(s.port());
    ASSERT_TRUE(attendre([&] { return s.app().diffuseur().nombre() == 1; }));
    // Each push waits for its 204, so the changes come one after another. Several may share an
    // event, hence the range from 1 to 20 below.
    for (int i = 0; i < 20; ++i) pousser(s.port());
    auto blocs = f.tout(500ms);
    ASSERT_FALSE(blocs.empty());
    EXPECT_LE(blocs.size(), 20u);
    for (const auto& b : blocs) EXPECT_EQ(b, essai::evenementEtat);
}

// A change signalled the moment the headers arrive is not lost: the stream
// is subscribed before it answers.
TEST(Flux, AChangeRightAfterTheHeadersGivesAnEvent) {
    essai::ServeurEssai s;
    s.demarrer();
    // The gap between the headers and the signal is tiny, so one round would prove little; each
    // round opens a new stream.
    for (int i = 0; i < 300; ++i) {
        Flux f(s.port());
        ASSERT_TRUE(f.ouvert());
        s.app().diffuseur().Signaler();
        ASSERT_EQ(f.suivant(2000ms), std::string(essai::evenementEtat)) << "stream " << i;
    }
}

TEST(Flux, KeepAlivesKeepTheirOwnRhythm) {
    essai::ServeurEssai s;
    s.parametres.durees.battementFlux = 200ms;
    s.demarrer();
    Flux f(s.port());
    ASSERT_TRUE(attendre([&] { return s.app().diffuseur().nombre() == 1; }));
    // Events every 50 ms would postpone for ever a keep-alive timed from the
    // last write; on its own rhythm it still comes every 200 ms.
    std::atomic<bool> fin{false};
    std::thread pousseur([&] {
        while (!fin) {
            s.app().diffuseur().Signaler();
            std::this_thread::sleep_for(50ms);
        }
    });
    auto blocs = f.tout(1100ms);
    // Stopped and joined before the counts: destroying a thread that is still joinable would end
    // the whole test process.
    fin = true;
    pousseur.join();
    int battements = 0, evenements = 0;
    for (const auto& b : blocs) {
        if (b == essai::battement) ++battements;
        if (b == essai::evenementEtat) ++evenements;
    }
    // 1100 ms at one keep-alive per 200 ms gives five, with one either way for scheduling. Signals
    // every 50 ms give about 22 events, and the low bound of 10 leaves room for coalescing and
    // delays.
    EXPECT_GE(battements, 4);
    EXPECT_LE(battements, 6);
    EXPECT_GE(evenements, 10);
}

TEST(Flux, AQuietStreamGetsOnlyKeepAlives) {
    essai::ServeurEssai s;
    s.parametres.durees.battementFlux = 100ms;
    s.demarrer();
    Flux f(s.port());
    EXPECT_EQ(f.suivant(1000ms), std::string(essai::battement));
    // The second one shows that the timer is armed again after it fires.
    EXPECT_EQ(f.suivant(1000ms), std::string(essai::battement));
}

TEST(Flux, AClosedPageRemovesItsQueue) {
    essai::ServeurEssai s;
    s.demarrer();
    EXPECT_EQ(s.app().diffuseur().nombre(), 0u);
    // Held by pointer so that reset can destroy this stream in mid-test while b stays subscribed;
    // b is then closed by an explicit call instead.
    auto a = std::make_unique<Flux>(s.port());
    Flux b(s.port());
    ASSERT_TRUE(attendre([&] { return s.app().diffuseur().nombre() == 2; }));
    a.reset();
    EXPECT_TRUE(attendre([&] { return s.app().diffuseur().nombre() == 1; }));
    b.fermer();
    EXPECT_TRUE(attendre([&] { return s.app().diffuseur().nombre() == 0; }));
    s.app().diffuseur().Signaler();  // nobody left: nothing happens
}

TEST(Flux, HeadGivesTheHeadersAndNoStream) {
    essai::ServeurEssai s;
    s.demarrer();
    essai::Connexion c(s.port());
    c.envoyer("HEAD /flux HTTP/1.1\r\nHost: essai\r\n\r\n");
    auto r = c.lireEntetes(2000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 200);
    EXPECT_EQ(r->entete("content-type"), "text/event-stream");
    EXPECT_TRUE(c.fermeeParLePair(2000ms));
    EXPECT_EQ(s.app().diffuseur().nombre(), 0u);
}

TEST(Flux, HttpOneZeroStreamsEndWithTheConnection) {
    essai::ServeurEssai s;
    s.demarrer();
    essai::Connexion c(s.port());
    c.envoyer("GET /flux HTTP/1.0\r\n\r\n");
    auto r = c.lireEntetes(2000ms);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->aEntete("transfer-encoding"));
    ASSERT_TRUE(attendre([&] { return s.app().diffuseur().nombre() == 1; }));
    s.app().diffuseur().Signaler();
    // Without chunked encoding no size lines surround the data, so the raw bytes read from the
    // socket must equal the event itself.
    EXPECT_EQ(c.lire(2000ms), essai::evenementEtat);
}

}  // namespace
