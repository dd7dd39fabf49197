/*
 * Exercises the holder of the last pushed state: `Poser` replaces it whole, `Lire` hands out a
 * shared state with its age, and `Frais` compares that age with a limit. The tests of age need a
 * clock moved by hand, which is passed to the constructor. The others check what readers see when
 * pushes follow or overlap each other.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "etat/etat.hpp"

namespace {

using namespace std::chrono_literals;

// The counter is shared between this object and the functions it hands out, so `avancer` is seen
// by a `Depot` already built.
struct HorlogeReglable {
    std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> maintenant =
        std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(1'000'000'000);
    tabloire::plateforme::HorlogeMonotone horloge() const {
        return [m = maintenant] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m->load())); };
    }
    void avancer(std::chrono::nanoseconds d) { *maintenant += d.count(); }
};

// An age of -1 ns means that nothing was pushed. `Frais` must treat it apart, since -1 ns is also
// below the 60 s limit. The state itself is never null, so a reader can use it unchecked.
TEST(Depot, EmptyBeforeTheFirstPush) {
    tabloire::Depot d;
    auto l = d.Lire();
    EXPECT_EQ(l.age, -1ns);
    ASSERT_TRUE(l.etat);
    EXPECT_EQ(l.etat->Machine, "");
    EXPECT_FALSE(l.etat->Fenetres);
    EXPECT_FALSE(d.Frais(60s));
}

TEST(Depot, FreshUpToTheLimitIncluded) {
    HorlogeReglable h;
    tabloire::Depot d(h.horloge());
    d.Poser({});
    EXPECT_EQ(d.Lire().age, 0ns);
    EXPECT_TRUE(d.Frais(60s));
    h.avancer(60s);
    EXPECT_TRUE(d.Frais(60s));
    h.avancer(1ns);
    EXPECT_FALSE(d.Frais(60s));
    EXPECT_EQ(d.Lire().age, 60s + 1ns);
}

// The second push leaves `Fenetres` unset. Were the two states merged, the empty list of the first
// would still be there.
TEST(Depot, APushReplacesTheWholeState) {
    tabloire::Depot d;
    tabloire::EtatPousse a;
    a.Machine = "a";
    a.Fenetres.emplace();
    d.Poser(a);
    tabloire::EtatPousse b;
    b.Machine = "b";
    d.Poser(b);
    auto l = d.Lire();
    EXPECT_EQ(l.etat->Machine, "b");
    EXPECT_FALSE(l.etat->Fenetres);
}

TEST(Depot, ReadersKeepTheStateTheyReadAcrossLaterPushes) {
    tabloire::Depot d;
    tabloire::EtatPousse a;
    a.Machine = "a";
    d.Poser(a);
    auto ancien = d.Lire().etat;
    tabloire::EtatPousse b;
    b.Machine = "b";
    d.Poser(b);
    EXPECT_EQ(ancien->Machine, "a");
    EXPECT_EQ(d.Lire().etat->Machine, "b");
}

// Each state can be checked on its own, whoever pushed it: machine "3" must come with 4 windows,
// all of project "3". A thread may therefore read back another's push, but not a mix of two.
TEST(Depot, ConcurrentPushesLeaveOneWholeState) {
    tabloire::Depot d;
    std::atomic<bool> incoherent{false};
    std::vector<std::thread> fils;
    for (int i = 0; i < 8; ++i) {
        fils.emplace_back([&, i] {
            for (int k = 0; k < 2000; ++k) {
                tabloire::EtatPousse e;
                e.Machine = std::to_string(i);
                e.Fenetres.emplace(static_cast<std::size_t>(i + 1));
                for (auto& f : *e.Fenetres) f.Projet = e.Machine;
                d.Poser(std::move(e));
                auto l = d.Lire();
                std::size_t n = std::stoul(l.etat->Machine) + 1;
                if (l.etat->Fenetres->size() != n) incoherent = true;
                for (auto& f : *l.etat->Fenetres) {
                    if (f.Projet != l.etat->Machine) incoherent = true;
                }
            }
        });
    }
    for (auto& f : fils) f.join();
    EXPECT_FALSE(incoherent);
}

}  // namespace
