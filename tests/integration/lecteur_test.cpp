// The machine line reader on a real socket: last lines, deadlines and ends.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "client_http.hpp"
#include "machines/protocole/protocole.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Genre = tabloire::protocole::Lecture::Genre;

// A server socket and the test's client connection to it.
struct Paire {
    // The members are built in declaration order, and that order matters: the acceptor must listen
    // before client connects, and accept then returns that very connection. Port 0 lets the system
    // choose a free one.
    asio::io_context io;
    asio::ip::tcp::acceptor a{io, {asio::ip::make_address("127.0.0.1"), 0}};
    essai::Connexion client{a.local_endpoint().port()};
    asio::ip::tcp::socket serveur = a.accept();
    tabloire::protocole::Lecteur lecteur{serveur};

    // Runs one read to its end on the calling thread. An io_context that has run out of work stays
    // stopped, so without restart a second call would return from run at once and get would block
    // for ever. The delay is turned into an absolute deadline.
    tabloire::protocole::Lecture lire(std::chrono::milliseconds delai) {
        auto f = asio::co_spawn(io, lecteur.Lire(std::chrono::steady_clock::now() + delai), asio::use_future);
        io.restart();
        io.run();
        return f.get();
    }
};

TEST(Lecteur, ALastUnterminatedLineThenTheEnd) {
    Paire p;
    p.client.envoyer("{\"type\":\"battement\"}\r\n{\"type\":\"etat\",\"id\":\"k\"}");
    ::shutdown(p.client.descripteur(), SHUT_WR);
    auto a = p.lire(1s);
    ASSERT_EQ(a.genre, Genre::message);
    EXPECT_EQ(a.message.Type, "battement");
    // The closed sending side ends this line in place of a newline, and the end itself is told
    // only by the next read, then repeated.
    auto b = p.lire(1s);
    ASSERT_EQ(b.genre, Genre::message);
    EXPECT_EQ(b.message.ID, "k");
    EXPECT_EQ(p.lire(1s).genre, Genre::fin);
    EXPECT_EQ(p.lire(1s).genre, Genre::fin);
}

TEST(Lecteur, ADeadlineIsToldFromOtherFailures) {
    {
        Paire p;
        auto l = p.lire(100ms);
        EXPECT_EQ(l.genre, Genre::delai);
        EXPECT_EQ(p.lire(100ms).genre, Genre::delai) << "a reader is not used past its failure";
    }
    {
        // A partial line at the deadline still counts as a last line.
        Paire p;
        p.client.envoyer("{\"type\":\"battement\"}");
        // No newline comes, so the read lasts until its deadline and gives the pending bytes as a
        // message; the expiry is reported by the read after it.
        auto m = p.lire(200ms);
        ASSERT_EQ(m.genre, Genre::message);
        EXPECT_EQ(m.message.Type, "battement");
        EXPECT_EQ(p.lire(200ms).genre, Genre::delai);
    }
}

TEST(Lecteur, AResetIsANetworkFailure) {
    Paire p;
    // Lingering switched on with zero seconds makes close send a reset instead of an orderly end,
    // which the reader would report as fin.
    linger l{1, 0};
    ::setsockopt(p.client.descripteur(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    p.client.fermer();  // RST
    auto r = p.lire(1s);
    EXPECT_EQ(r.genre, Genre::reseau);
    EXPECT_FALSE(r.erreur.texte().empty());
}

TEST(Lecteur, UnreadableAndOverlongLines) {
    Paire p;
    p.client.envoyer("\n");
    // An unreadable line does not end the reader: the next read goes on with the following line.
    auto vide = p.lire(1s);
    EXPECT_EQ(vide.genre, Genre::illisible);
    EXPECT_TRUE(vide.erreur.texte().starts_with("message illisible : "));
    // 12 is the 9 bytes before the x's, the 2 after them and the newline, so the newline counts
    // towards the limit and a line of exactly that size is accepted.
    std::string exacte = "{\"type\":\"" + std::string(tabloire::protocole::tailleMaximale - 12, 'x') + "\"}\n";
    ASSERT_EQ(exacte.size(), tabloire::protocole::tailleMaximale);
    // Sent from another thread because some 12 MiB exceed what the sockets hold: a blocking send
    // on this thread would wait for reads that it alone performs.
    std::thread envoi([&] { p.client.envoyer(exacte + std::string(tabloire::protocole::tailleMaximale, 'y')); });
    auto longue = p.lire(5s);
    ASSERT_EQ(longue.genre, Genre::message);
    EXPECT_EQ(longue.message.Type.texte().size(), tabloire::protocole::tailleMaximale - 12);
    // The y's reach the limit with no newline among them, so the line is refused without waiting
    // for its end.
    auto trop = p.lire(5s);
    EXPECT_EQ(trop.genre, Genre::tropLongue);
    EXPECT_TRUE(trop.erreur.est(tabloire::protocole::ErrLigneTropLongue));
    EXPECT_EQ(trop.erreur.texte(), "ligne de plus de 6291456 octets");
    envoi.join();
}

}  // namespace
