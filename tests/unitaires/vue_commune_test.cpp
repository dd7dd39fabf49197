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

asio::awaitable<void> demander(VueCommune& vues, Obtenu& o) {
    try {
        o.garde = co_await vues.fraiche();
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
    asio::io_context io;  // goes last, after the pool's threads are joined
    VueCommune vues{[this] { return sources.assembler(); }, travaux};
    plateforme::Travaux travaux{2};  // goes first: no assembly outlives it
    asio::executor_work_guard<asio::io_context::executor_type> garde = asio::make_work_guard(io);
    std::thread fil{[this] { io.run(); }};

    ~Banc() {
        garde.reset();
        fil.join();
    }
    void demarrer(Obtenu& o) { asio::co_spawn(io, demander(vues, o), asio::detached); }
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
}

// Calls that come while an assembly runs never take it (it may have read the
// sources before their change): they share the next one, and wait without
// holding a worker thread (more of them than the pool has threads).
TEST(VueCommune, CallsDuringAnAssemblyShareTheNextOne) {
    Banc b;
    b.sources.retenue = true;
    std::vector<Obtenu> premiere(1);
    b.demarrer(premiere[0]);
    ASSERT_TRUE(essai::attendre([&] { return b.sources.dedans.load(); }));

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

TEST(VueCommune, AFailedAssemblyFailsItsCallsAndTheNextOneRuns) {
    Banc b;
    b.sources.retenue = true;
    b.sources.enPanne = true;
    std::vector<Obtenu> premiere(1);
    b.demarrer(premiere[0]);
    ASSERT_TRUE(essai::attendre([&] { return b.sources.dedans.load(); }));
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
