// A machine connection's single writer: lines in order, the write deadline,
// and what follows a write that did not end.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "client_http.hpp"
#include "machines/protocole/connexion.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Puts a protocole::Connexion on the accepted end of a loopback socket, with pair as the peer that
// reads only when a test asks. The order of the members matters: a needs io, and pair needs the
// port of a.
struct Banc {
    std::vector<std::string> lignes;
    tabloire::plateforme::Journal journal{[this](std::string_view l) { lignes.emplace_back(l); }};
    asio::io_context io;
    asio::ip::tcp::acceptor a{io, {asio::ip::make_address("127.0.0.1"), 0}};
    essai::Connexion pair{a.local_endpoint().port()};
    std::shared_ptr<tabloire::protocole::Connexion> c;
    std::thread fil;

    explicit Banc(std::chrono::milliseconds delai) {
        asio::ip::tcp::socket s(asio::make_strand(io));
        a.accept(s);
        // A small send buffer makes writes stall sooner when the peer does not read.
        s.set_option(asio::socket_base::send_buffer_size(4096));
        c = std::make_shared<tabloire::protocole::Connexion>(std::move(s));
        c->demarrer(delai, journal, "essai : écriture");
        fil = std::thread([this] {
            // Without this guard, run() would return as soon as no operation is pending, and later
            // sends would never run.
            auto garde = asio::make_work_guard(io);
            io.run();
        });
    }
    ~Banc() {
        // The guard keeps run() going, so it must be stopped before the join. The connection is
        // released only once no handler can be running.
        io.stop();
        fil.join();
        c.reset();
    }
    tabloire::plateforme::Echec envoyer(std::string ligne) {
        // Blocks until the write has ended, so it must be called from the test's thread: on fil it
        // would wait for itself.
        return asio::co_spawn(io, tabloire::protocole::Connexion::envoyer(c, std::move(ligne)), asio::use_future).get();
    }
};

TEST(Connexion, LinesGoOutWholeAndInOrder) {
    Banc b(1000ms);
    std::vector<std::future<tabloire::plateforme::Echec>> envois;
    for (int i = 0; i < 20; ++i) {
        envois.push_back(
            asio::co_spawn(b.io, tabloire::protocole::Connexion::envoyer(b.c, std::to_string(i) + "\n"), asio::use_future));
    }
    // An Echec that tests false means the line was written.
    for (auto& e : envois) EXPECT_FALSE(e.get());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(b.pair.lireLigne(1000ms), std::to_string(i));
}

TEST(Connexion, AWriteThatDoesNotEndInTimeBreaksTheConnection) {
    Banc b(200ms);
    // The peer reads nothing: the buffers fill, then a write stalls.
    std::string gros(256 * 1024, 'x');
    gros.push_back('\n');
    tabloire::plateforme::Echec echec;
    // At most 200 × 256 KiB, about 50 MiB, is offered. The loop ends at the first failure.
    for (int i = 0; i < 200 && !echec; ++i) echec = b.envoyer(gros);
    ASSERT_TRUE(echec);
    EXPECT_EQ(echec->texte(), "écriture : délai de 200ms dépassé");
    auto suivant = b.envoyer("{\"type\":\"battement\"}\n");
    ASSERT_TRUE(suivant);
    EXPECT_EQ(suivant->texte(), "écriture : délai de 200ms dépassé") << "nothing more goes out";
}

TEST(Connexion, LinesQueuedOnAClosedConnectionStillAnswer) {
    Banc b(1000ms);
    b.c->fermer();
    // The text is not checked here, because the send may meet the close at different moments.
    // After the pause below it is fixed.
    EXPECT_TRUE(b.envoyer("x\n")) << "a line racing the close fails, and answers";
    std::this_thread::sleep_for(50ms);
    auto e = b.envoyer("y\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->texte(), "connexion remplacée ou perdue");
}

}  // namespace
