// The limit on the lines a peer can make the server write at will: per key,
// the first, then one an interval carrying the count of those left out.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "plateforme/sourdine.hpp"

namespace {

using namespace std::chrono_literals;
using tabloire::plateforme::Sourdine;

struct EvenementSourdine {
    std::chrono::seconds t;  // since the start
    std::string cle;
    std::string ligne;
    std::optional<std::string> ecrite;  // what goes to the journal, nothing when left out
};

struct CasSourdine {
    const char* nom;
    Sourdine::Reglage reglage;
    std::vector<EvenementSourdine> evenements;
};

void PrintTo(const CasSourdine& c, std::ostream* os) { *os << c.nom; }

class Muffled : public testing::TestWithParam<CasSourdine> {};

TEST_P(Muffled, TheFirstThenOneAnIntervalWithTheCountLeftOut) {
    const CasSourdine& c = GetParam();
    Sourdine s(c.reglage);
    const Sourdine::Instant depart{std::chrono::hours(1000)};
    for (std::size_t i = 0; i < c.evenements.size(); ++i) {
        const EvenementSourdine& e = c.evenements[i];
        EXPECT_EQ(s.laisser(e.cle, e.ligne, depart + e.t), e.ecrite) << "event " << i;
    }
}

const Sourdine::Reglage uneMinute{1min, 1024};

INSTANTIATE_TEST_SUITE_P(
    Table, Muffled,
    testing::Values(
        CasSourdine{"FirstLineGoesOut", uneMinute, {{0s, "a jeton", "refusée", "refusée"}}},
        CasSourdine{"RepeatsWithinTheMinuteAreLeftOut",
                    uneMinute,
                    {{0s, "a jeton", "l1", "l1"}, {1s, "a jeton", "l2", std::nullopt}, {59s, "a jeton", "l3", std::nullopt},
                     {60s, "a jeton", "l4", "l4 (2 autres semblables depuis 1m0s)"},
                     {61s, "a jeton", "l5", std::nullopt}}},
        CasSourdine{"NothingLeftOutNoCount",
                    uneMinute,
                    {{0s, "a jeton", "l1", "l1"}, {90s, "a jeton", "l2", "l2"}}},
        // Each key on its own: another address, another kind.
        CasSourdine{"KeysApart",
                    uneMinute,
                    {{0s, "a jeton", "j", "j"}, {0s, "a octet", "o", "o"}, {0s, "b jeton", "k", "k"},
                     {1s, "a jeton", "j", std::nullopt}, {1s, "a octet", "o", std::nullopt}}},
        // A full memory forgets the quietest key first: its next line goes out again.
        CasSourdine{"BoundedMemory",
                    Sourdine::Reglage{1min, 2},
                    {{0s, "a", "a1", "a1"}, {1s, "b", "b1", "b1"}, {2s, "b", "b2", std::nullopt},
                     {3s, "c", "c1", "c1"}, {4s, "a", "a2", "a2"}, {5s, "b", "b3", "b3"}}},
        CasSourdine{"ShortInterval",
                    Sourdine::Reglage{2s, 1024},
                    {{0s, "a", "l", "l"}, {1s, "a", "l", std::nullopt}, {2s, "a", "l", "l (1 autres semblables depuis 2s)"}}}),
    [](const testing::TestParamInfo<CasSourdine>& i) { return std::string(i.param.nom); });

}  // namespace
