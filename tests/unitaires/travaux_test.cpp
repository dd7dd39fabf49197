/*
 * Checks that Travaux runs blocking calls on its own threads and resumes the waiting coroutine on
 * the I/O thread. Each test starts coroutines on an io_context run by a second thread, while the
 * test's own thread watches through promises, an atomic counter and a socket.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "plateforme/journal.hpp"
#include "plateforme/lancement.hpp"
#include "plateforme/travaux.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

asio::awaitable<void> bloquer(tabloire::plateforme::Travaux& t, std::latch& liberation, std::atomic<int>& finis) {
    co_await t.executer([&] { liberation.wait(); });
    // Reached only once the blocking call has returned, so the counter stays at 0 while the latch
    // is closed.
    ++finis;
}

// Serves a single connection and a single byte, enough to show that the I/O thread handles
// accepts, reads and writes.
asio::awaitable<void> echo(tcp::acceptor& a) {
    auto s = co_await a.async_accept(asio::use_awaitable);
    char c;
    co_await asio::async_read(s, asio::buffer(&c, 1), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(&c, 1), asio::use_awaitable);
}

// Five waits in a row need the I/O thread to come back to the timer each time, so one lucky turn
// before a blockage wouldn't fulfil the promise.
asio::awaitable<void> minuterie(std::promise<void>& fin) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 5; ++i) {
        t.expires_after(2ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    fin.set_value();
}

// Every worker is held until the I/O thread has served a timer and a socket
// round trip: if blocking work ran on the I/O thread, neither would happen.
TEST(Travaux, BlockingWorkLeavesTheIoThreadFree) {
    tabloire::plateforme::Journal journal;
    asio::io_context io;
    // Two workers for the four calls below: two hold a thread each and two wait in the queue, so
    // the pool is full during the timer and socket checks.
    tabloire::plateforme::Travaux travaux(2);
    std::latch liberation(1);
    std::atomic<int> finis{0};
    for (int i = 0; i < 4; ++i)
        tabloire::plateforme::lancer(io.get_executor(), bloquer(travaux, liberation, finis), journal, "essai");

    // Port 0 lets the system choose a free one, which the client reads back from local_endpoint.
    // The acceptor listens from here on, so the client can connect even before the coroutine
    // accepts.
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    tabloire::plateforme::lancer(io.get_executor(), echo(a), journal, "essai");
    std::promise<void> tictac;
    tabloire::plateforme::lancer(io.get_executor(), minuterie(tictac), journal, "essai");
    std::thread fil([&] { io.run(); });

    ASSERT_EQ(tictac.get_future().wait_for(5s), std::future_status::ready) << "timers stalled";
    // The client makes plain blocking calls from the test's thread, so its context is never run
    // and takes nothing from the one under test.
    asio::io_context client;
    tcp::socket s(client);
    s.connect(a.local_endpoint());
    char c = 'x';
    asio::write(s, asio::buffer(&c, 1));
    char r = 0;
    asio::read(s, asio::buffer(&r, 1));
    EXPECT_EQ(r, 'x');
    EXPECT_EQ(finis.load(), 0) << "the blocking calls are still held";

    // The latch stays open once it reaches zero, so the two queued calls pass straight through
    // when a worker picks them up.
    liberation.count_down();
    // Polls for at most 500 × 10 ms, five seconds, and leaves as soon as all four are done.
    for (int i = 0; i < 500 && finis.load() < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finis.load(), 4);
    io.stop();
    fil.join();
}

asio::awaitable<void> resultats(tabloire::plateforme::Travaux& t, std::promise<std::string>& p) {
    // Taken before the first wait, while the coroutine still runs on the thread that called
    // io.run().
    std::thread::id io = std::this_thread::get_id();
    auto valeur = co_await t.executer([] { return std::string("fait ") + std::to_string(6 * 7); });
    std::string echec;
    try {
        // The exception is thrown on a worker and must reach this coroutine with its type and
        // message intact, or the catch below would miss it.
        co_await t.executer([]() -> int { throw std::runtime_error("panne"); });
    } catch (const std::runtime_error& x) {
        echec = x.what();
    }
    // Compared after both calls, the second of which ended in an exception, so that path must lead
    // back to the I/O thread too.
    bool surLeFil = std::this_thread::get_id() == io;
    p.set_value(valeur + "/" + echec + "/" + (surLeFil ? "io" : "ailleurs"));
}

TEST(Travaux, ResultsAndExceptionsComeBackOnTheIoThread) {
    tabloire::plateforme::Journal journal;
    asio::io_context io;
    // One worker is enough, as the coroutine waits for the first call before making the second.
    tabloire::plateforme::Travaux travaux(1);
    std::promise<std::string> p;
    tabloire::plateforme::lancer(io.get_executor(), resultats(travaux, p), journal, "essai");
    std::thread fil([&] { io.run(); });
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "fait 42/panne/io");
    // No stop() is needed: run() returns by itself once the coroutine has ended and no work is
    // left.
    fil.join();
}

}  // namespace
