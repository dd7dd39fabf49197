#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "attente.hpp"
#include "ecran/vue_commune.hpp"

namespace {

namespace asio = boost::asio;
using tabloire::Vue;
using tabloire::VueCommune;

// An assembler that numbers its views and can be held inside an assembly.
struct Sources {
    std::atomic<int> numero = 0;
    std::atomic<bool> retenue = false;
    std::atomic<bool> dedans = false;
    std::atomic<bool> enPanne = false;

    Vue assembler() {
        Vue v;
        v.Heure = std::to_string(++numero);
        dedans = true;
        while (retenue) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        dedans = false;
        if (enPanne) throw std::runtime_error("source en panne");
        return v;
    }
};

// What one request got: the view's number, or the error's text.
struct Obtenu {
    std::atomic<bool> fini = false;
    std::string heure;
    std::string erreur;
    const Vue* vue = nullptr;
    std::shared_ptr<const Vue> garde;
};

asio::awaitable<void> demander(VueCommune& vues, Obtenu& o, bool avecSuite) {
    try {
        o.garde = co_await vues.fraiche(avecSuite);
        o.heure = o.garde->Heure;
        o.vue = o.garde.get();
    } catch (const std::exception& e) {
        o.erreur = e.what();
    }
    o.fini = true;
}

// The I/O side of the test: one thread, as a connection's executor.
struct Banc {
    Sources sources;
    // With `avecAnnonces`, the changes announced are counted by hand;
    // otherwise every look finds a new one.
    std::atomic<std::uint64_t> annonces = 0;
    std::atomic<bool> avecAnnonces = false;
    asio::io_context io;  // goes last, after the pool's threads are joined
    std::atomic<int> suites = 0;
    VueCommune vues{[this] { return sources.assembler(); }, travaux,
                    [this](const std::shared_ptr<const Vue>&) { ++suites; },
                    [this]() -> std::uint64_t { return avecAnnonces ? annonces.load() : ++annonces; }};
    tabloire::plateforme::Travaux travaux{2};  // goes first: no assembly outlives it
    asio::executor_work_guard<asio::io_context::executor_type> garde = asio::make_work_guard(io);
    std::thread fil{[this] { io.run(); }};

    ~Banc() {
        garde.reset();
        fil.join();
    }
    void demarrer(Obtenu& o, bool avecSuite = false) { asio::co_spawn(io, demander(vues, o, avecSuite), asio::detached); }
    // A first request whose assembly stays held until `sources.retenue`
    // goes back to false; true once it is inside.
    bool retenir(Obtenu& o) {
        sources.retenue = true;
        demarrer(o);
        return essai::attendre([&] { return sources.dedans.load(); });
    }
    bool attendreFin(std::vector<Obtenu>& l) {
        return essai::attendre([&] {
            for (auto& o : l) {
                if (!o.fini) return false;
            }
            return true;
        });
    }
};

TEST(VueCommune, OneAfterAnotherEachCallAssembles) {
    Banc b;
    std::vector<Obtenu> l(2);
    for (auto& o : l) {
        b.demarrer(o);
        ASSERT_TRUE(essai::attendre([&] { return o.fini.load(); }));
    }
    EXPECT_EQ(l[0].heure, "1");
    EXPECT_EQ(l[1].heure, "2");
    EXPECT_EQ(b.vues.assemblages(), 2U);
    EXPECT_EQ(b.suites, 0) << "nobody asked for the suite";

    std::vector<Obtenu> avecSuite(1);
    b.demarrer(avecSuite[0], true);
    ASSERT_TRUE(b.attendreFin(avecSuite));
    EXPECT_EQ(b.suites, 1);
}

// Calls that come while an assembly runs after a change was announced never
// take it (it may have read the sources before the change): they share the
// next one, and wait without holding a worker thread (more of them than the
// pool has threads).
TEST(VueCommune, CallsAfterAChangeShareTheNextOne) {
    Banc b;
    b.avecAnnonces = true;
    std::vector<Obtenu> premiere(1);
    ASSERT_TRUE(b.retenir(premiere[0]));

    ++b.annonces;
    std::vector<Obtenu> suivantes(5);
    for (auto& o : suivantes) b.demarrer(o);
    ASSERT_TRUE(essai::attendre([&] { return b.vues.enAttente() == 5; }));
    EXPECT_EQ(b.sources.numero, 1) << "the next one waits for the running one";
    b.sources.retenue = false;
    ASSERT_TRUE(b.attendreFin(premiere));
    ASSERT_TRUE(b.attendreFin(suivantes));

    EXPECT_EQ(premiere[0].heure, "1");
    for (const auto& o : suivantes) {
        EXPECT_EQ(o.heure, "2");
        EXPECT_EQ(o.vue, suivantes[0].vue) << "one view, shared";
    }
    EXPECT_EQ(b.vues.assemblages(), 2U);
    EXPECT_EQ(b.vues.enAttente(), 0U);
}

// With no change announced since the running assembly began, it holds every
// change a caller can have been told of: the callers take it.
TEST(VueCommune, WithoutAChangeCallsTakeTheRunningAssembly) {
    Banc b;
    b.avecAnnonces = true;
    std::vector<Obtenu> l(4);
    ASSERT_TRUE(b.retenir(l[0]));
    for (std::size_t i = 1; i < l.size(); ++i) b.demarrer(l[i]);
    ASSERT_TRUE(essai::attendre([&] { return b.vues.avecLaCourante() == 4; }));
    EXPECT_EQ(b.vues.enAttente(), 0U);
    b.sources.retenue = false;
    ASSERT_TRUE(b.attendreFin(l));
    for (const auto& o : l) EXPECT_EQ(o.heure, "1");
    EXPECT_EQ(b.vues.assemblages(), 1U);
}

TEST(VueCommune, AFailedAssemblyFailsItsCallsAndTheNextOneRuns) {
    Banc b;
    b.sources.enPanne = true;
    std::vector<Obtenu> premiere(1);
    ASSERT_TRUE(b.retenir(premiere[0]));
    std::vector<Obtenu> suivantes(2);
    for (auto& o : suivantes) b.demarrer(o);
    ASSERT_TRUE(essai::attendre([&] { return b.vues.enAttente() == 2; }));
    b.sources.retenue = false;
    ASSERT_TRUE(b.attendreFin(premiere));
    ASSERT_TRUE(b.attendreFin(suivantes));
    EXPECT_EQ(premiere[0].erreur, "source en panne");
    for (const auto& o : suivantes) EXPECT_EQ(o.erreur, "source en panne");

    b.sources.enPanne = false;
    std::vector<Obtenu> apres(1);
    b.demarrer(apres[0]);
    ASSERT_TRUE(b.attendreFin(apres));
    EXPECT_EQ(apres[0].heure, "3");
}

}  // namespace
