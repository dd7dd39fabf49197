/*
 * Checks the accounting that limits the bytes of answer bodies being sent at once. A request shows
 * `prendre` its body's address and size and gets a `Place`, which is true when admitted and keeps
 * the body counted for as long as it lives. A body shared by several answers counts once, small
 * bodies are not counted, and a body of any size passes when nothing is held. The table checks one
 * decision after a given load; the two tests after it check how room is given back.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "plateforme/http/envois.hpp"

namespace {
namespace envois {

using tabloire::plateforme::BudgetEnvoi;

constexpr std::size_t Mio = 1024 * 1024;

// Bodies are known by their address: a few distinct ones.
std::array<char, 8> zone{};
// The address serves as an identity, so a body said to be 17 Mio can stand on a single byte. `i`
// must stay below 8, the size of `zone`.
const void* corps(int i) { return &zone[static_cast<std::size_t>(i)]; }

struct Envoi {
    int corps;
    std::size_t taille;
};

struct CasBudget {
    const char* nom;
    std::size_t limite;
    std::vector<Envoi> enVol;  // answers being sent, admitted in this order
    Envoi demande;
    bool admise;
    std::size_t tenusApres;  // bytes held once it is admitted or refused
};

void PrintTo(const CasBudget& c, std::ostream* os) { *os << c.nom; }

std::string nomDuCas(const testing::TestParamInfo<CasBudget>& i) { return i.param.nom; }

class BudgetEnvoiRegle : public testing::TestWithParam<CasBudget> {};

TEST_P(BudgetEnvoiRegle, AdmitsOrRefusesByTheBytesHeld) {
    const auto& c = GetParam();
    BudgetEnvoi b(c.limite);
    // Holds the places so that the bodies stay counted during the request; a `Place` dropped at
    // once would free its room. Declared after the budget, they are destroyed before it.
    std::vector<BudgetEnvoi::Place> places;
    for (auto e : c.enVol) {
        places.push_back(b.prendre(corps(e.corps), e.taille));
        ASSERT_TRUE(places.back()) << "in flight before the request";
    }
    auto place = b.prendre(corps(c.demande.corps), c.demande.taille);
    EXPECT_EQ(static_cast<bool>(place), c.admise);
    EXPECT_EQ(b.tenus(), c.tenusApres);
}

// With 48 Mio allowed, 17 + 17 + 14 fits exactly, while one byte more is refused and leaves 34
// held. A body of 17 Mio passes a bound of 16 when alone, but not once another 100 KiB are held.
// Small bodies add nothing: with two of them in flight, 2 Mio still count as alone under a bound
// of 1 Mio.
INSTANTIATE_TEST_SUITE_P(
    Table, BudgetEnvoiRegle,
    testing::Values(
        CasBudget{"seulSousLaBorne", 48 * Mio, {}, {0, 17 * Mio}, true, 17 * Mio},
        CasBudget{"seulPlusGrandQueLaBorne", 16 * Mio, {}, {0, 17 * Mio}, true, 17 * Mio},
        CasBudget{"memeCorpsUneFoisPourTousSesClients", 48 * Mio, {{0, 17 * Mio}, {0, 17 * Mio}, {0, 17 * Mio}},
                  {0, 17 * Mio}, true, 17 * Mio},
        CasBudget{"memeCorpsAuDelaDeLaBorne", 16 * Mio, {{0, 17 * Mio}}, {0, 17 * Mio}, true, 17 * Mio},
        CasBudget{"autreCorpsQuiTient", 48 * Mio, {{0, 17 * Mio}}, {1, 17 * Mio}, true, 34 * Mio},
        CasBudget{"autreCorpsJusteALaBorne", 48 * Mio, {{0, 17 * Mio}, {1, 17 * Mio}}, {2, 14 * Mio}, true, 48 * Mio},
        CasBudget{"autreCorpsUnOctetDeTrop", 48 * Mio, {{0, 17 * Mio}, {1, 17 * Mio}}, {2, 14 * Mio + 1}, false,
                  34 * Mio},
        CasBudget{"autreCorpsPlusGrandQueLaBorne", 16 * Mio, {{0, 100 * 1024}}, {1, 17 * Mio}, false, 100 * 1024},
        CasBudget{"petitCorpsToujours", 1 * Mio, {{0, 17 * Mio}}, {1, tabloire::plateforme::petitCorps}, true, 17 * Mio},
        CasBudget{"petitsCorpsNonComptes", 1 * Mio, {{0, 1024}, {1, tabloire::plateforme::petitCorps}}, {2, 2 * Mio}, true,
                  2 * Mio},
        CasBudget{"unOctetDePlusQuUnPetit", 1 * Mio, {{0, 2 * Mio}}, {1, tabloire::plateforme::petitCorps + 1}, false,
                  2 * Mio}),
    nomDuCas);

// A shared body is held until the last of its answers has gone; then the
// room it took is free for another.
TEST(BudgetEnvoi, ABodyIsHeldUntilItsLastAnswerEnds) {
    BudgetEnvoi b(20 * Mio);
    auto premier = b.prendre(corps(0), 17 * Mio);
    auto second = b.prendre(corps(0), 17 * Mio);
    ASSERT_TRUE(premier);
    ASSERT_TRUE(second);
    // 17 Mio held and 10 asked make 27, above the 20 allowed. The same request passes at the end,
    // once nothing is held.
    EXPECT_FALSE(b.prendre(corps(1), 10 * Mio));
    // Assigning an empty `Place` gives back the one it replaces, as the end of an answer would.
    premier = BudgetEnvoi::Place();
    EXPECT_EQ(b.tenus(), 17 * Mio) << "its other client still reads it";
    EXPECT_FALSE(b.prendre(corps(1), 10 * Mio));
    {
        // The move hands the claim to `deplacee`, whose end at the closing brace releases the
        // body. The emptied `second` must not release it again when the test ends.
        auto deplacee = std::move(second);
        EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move): what a move leaves is the point
        EXPECT_EQ(b.tenus(), 17 * Mio) << "moved, not given back";
    }
    EXPECT_EQ(b.tenus(), 0u);
    auto autre = b.prendre(corps(1), 10 * Mio);
    EXPECT_TRUE(autre);
    EXPECT_EQ(b.tenus(), 10 * Mio);
}

// A refused request holds nothing: it leaves no trace to give back.
TEST(BudgetEnvoi, ARefusalHoldsNothing) {
    BudgetEnvoi b(20 * Mio);
    auto tenu = b.prendre(corps(0), 17 * Mio);
    {
        // The refused `Place` is destroyed at the end of this block, and its destructor must take
        // nothing off the 17 Mio still held.
        auto refus = b.prendre(corps(1), 10 * Mio);
        ASSERT_FALSE(refus);
    }
    EXPECT_EQ(b.tenus(), 17 * Mio);
    tenu = BudgetEnvoi::Place();
    EXPECT_EQ(b.tenus(), 0u);
}

}  // namespace envois
}  // namespace
