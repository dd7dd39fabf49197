/*
 * Checks how a byte budget for request bodies admits, refuses and gives back charges. The table
 * test builds a fresh budget for each row, takes the row's earlier charges in order, then asks
 * once more and compares the verdict and the total held. The second test follows one budget
 * through a refusal, a move and reassignments, so each of its steps starts from what the last one
 * left. In both, the returned place is what keeps bytes charged.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "plateforme/http/receptions.hpp"

namespace {
namespace receptions {

using tabloire::plateforme::BudgetReception;
using tabloire::plateforme::petiteReception;

constexpr std::size_t Mio = 1024 * 1024;

struct CasBudget {
    const char* nom;
    std::size_t limite;
    std::vector<std::size_t> enCours;  // charges of the bodies being read, admitted in this order
    std::size_t demande;
    bool admise;
    std::size_t tenusApres;  // bytes charged once it is admitted or refused
};

void PrintTo(const CasBudget& c, std::ostream* os) { *os << c.nom; }

// GoogleTest puts this in the test's name, so each nom must be unique in the table and made of
// letters and digits.
std::string nomDuCas(const testing::TestParamInfo<CasBudget>& i) { return i.param.nom; }

class BudgetReceptionRegle : public testing::TestWithParam<CasBudget> {};

TEST_P(BudgetReceptionRegle, AdmitsOrRefusesByTheBytesCharged) {
    const auto& c = GetParam();
    BudgetReception b(c.limite);
    // Keeps the earlier places alive: a place that goes gives its bytes back, and the request
    // below would meet an emptier budget.
    std::vector<BudgetReception::Place> places;
    for (auto charge : c.enCours) {
        places.push_back(b.prendre(charge));
        ASSERT_TRUE(places.back()) << "being read before the request";
    }
    auto place = b.prendre(c.demande);
    EXPECT_EQ(static_cast<bool>(place), c.admise);
    EXPECT_EQ(b.tenus(), c.tenusApres);
}

// With a limit of 3 Mio and 2 Mio held, 1 Mio more just fits and one byte more is refused. A body
// above the limit passes when nothing else is charged. Up to petiteReception bytes, a body passes
// uncounted.
INSTANTIATE_TEST_SUITE_P(Table, BudgetReceptionRegle,
                         testing::Values(CasBudget{"seulSousLaBorne", 32 * Mio, {}, 1 * Mio, true, 1 * Mio},
                                         CasBudget{"seulPlusGrandQueLaBorne", 1 * Mio, {}, 3 * Mio, true, 3 * Mio},
                                         CasBudget{"unAutreQuiTient", 32 * Mio, {1 * Mio}, 1 * Mio, true, 2 * Mio},
                                         CasBudget{"justeALaBorne", 3 * Mio, {1 * Mio, 1 * Mio}, 1 * Mio, true, 3 * Mio},
                                         CasBudget{"unOctetDeTrop", 3 * Mio, {1 * Mio, 1 * Mio}, 1 * Mio + 1, false, 2 * Mio},
                                         CasBudget{"apresUnPlusGrandQueLaBorne", 1 * Mio, {3 * Mio}, 1 * Mio, false, 3 * Mio},
                                         CasBudget{"petitToujours", 1 * Mio, {1 * Mio}, petiteReception, true, 1 * Mio},
                                         CasBudget{"petitsNonComptes", 1 * Mio, {4096, petiteReception}, 1 * Mio, true, 1 * Mio},
                                         CasBudget{
                                             "unOctetDePlusQuUnPetit", 1 * Mio, {1 * Mio}, petiteReception + 1, false, 1 * Mio}),
                         nomDuCas);

// A charge is held until its place goes, moved or not; a refusal holds
// nothing; once given back, the room is free for another body.
TEST(BudgetReception, AChargeIsHeldUntilItsPlaceGoes) {
    BudgetReception b(2 * Mio);
    auto premier = b.prendre(1 * Mio);
    auto second = b.prendre(1 * Mio);
    ASSERT_TRUE(premier);
    ASSERT_TRUE(second);
    {
        auto refus = b.prendre(1 * Mio);
        EXPECT_FALSE(refus);
    }
    EXPECT_EQ(b.tenus(), 2 * Mio) << "a refusal holds nothing";
    {
        auto deplacee = std::move(second);
        EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move): what a move leaves is the point
        EXPECT_EQ(b.tenus(), 2 * Mio) << "moved, not given back";
        EXPECT_FALSE(b.prendre(1 * Mio));
    }
    // The moved place died with its block and gave back 1 Mio; the emptied `second` gives back
    // nothing.
    EXPECT_EQ(b.tenus(), 1 * Mio);
    // The new charge is taken while the old one still counts, so 1 + 1 Mio must fit within 2.
    premier = b.prendre(1 * Mio);  // the old place goes as the new one comes
    EXPECT_TRUE(premier);
    EXPECT_EQ(b.tenus(), 1 * Mio);
    premier = BudgetReception::Place();
    EXPECT_EQ(b.tenus(), 0u);
}

}  // namespace receptions
}  // namespace
