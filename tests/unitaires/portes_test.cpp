// The greeting gate, as a table of arrivals and departures: who is let in,
// whose place is taken back to make room, and what stays.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machines/portes.hpp"

namespace {

using tabloire::machines::Portes;

struct PasPorte {
    char quoi;            // '+': a connection from `adresse` arrives; '-': greeting number `numero` read
    std::string adresse;  // for '+'
    Portes::Ticket numero = 0;  // for '-': the ticket of the n-th arrival
    std::string evincee = {};   // for '+': "ticket@adresse/raison" of the place taken back, empty for none
};

struct CasPortes {
    const char* nom;
    Portes::Reglage reglage;
    std::vector<PasPorte> pas;
    std::size_t occupees;  // at the end
};

void PrintTo(const CasPortes& c, std::ostream* os) { *os << c.nom; }

class Gate : public testing::TestWithParam<CasPortes> {};

TEST_P(Gate, LetsEveryNewcomerInAndTakesBackTheOldestSilentPlace) {
    const CasPortes& c = GetParam();
    Portes p(c.reglage);
    Portes::Ticket attendu = 0;
    for (std::size_t i = 0; i < c.pas.size(); ++i) {
        const PasPorte& pas = c.pas[i];
        if (pas.quoi == '-') {
            p.sortir(pas.numero);
            continue;
        }
        const auto e = p.entrer(pas.adresse);
        EXPECT_EQ(e.ticket, ++attendu) << "step " << i << ": tickets in order of arrival";
        std::string evincee;
        if (e.evincee) {
            evincee = std::to_string(e.evincee->ticket) + "@" + e.evincee->adresse +
                      (e.evincee->raison == Portes::Raison::adresse ? "/adresse" : "/total");
        }
        EXPECT_EQ(evincee, pas.evincee) << "step " << i;
        EXPECT_LE(p.occupeesPar(pas.adresse), c.reglage.parAdresse) << "step " << i;
        EXPECT_LE(p.occupees(), c.reglage.total) << "step " << i;
    }
    EXPECT_EQ(p.occupees(), c.occupees);
}

const Portes::Reglage huitEtDeuxPortes{8, 2};

INSTANTIATE_TEST_SUITE_P(
    Table, Gate,
    testing::Values(
        CasPortes{"FirstComers", huitEtDeuxPortes, {{'+', "a"}, {'+', "b"}, {'+', "a"}}, 3},
        // A third silent connection from one host takes back that host's
        // oldest: its newest attempt is the one kept.
        CasPortes{"TwoPerHost",
                  huitEtDeuxPortes,
                  {{'+', "a"}, {'+', "a"}, {'+', "a", 0, "1@a/adresse"}, {'+', "a", 0, "2@a/adresse"}, {'+', "b"}},
                  3},
        // One host reopening its silent connections never fills the gate.
        CasPortes{"OneHostNeverLocksOthersOut",
                  huitEtDeuxPortes,
                  {{'+', "x"}, {'+', "x"}, {'+', "x", 0, "1@x/adresse"}, {'+', "x", 0, "2@x/adresse"},
                   {'+', "x", 0, "3@x/adresse"}, {'+', "machine"}},
                  3},
        // Full with four hosts at their share: a fifth host gets the oldest place.
        CasPortes{"FullGateTakesTheOldestAnywhere",
                  huitEtDeuxPortes,
                  {{'+', "a"}, {'+', "b"}, {'+', "c"}, {'+', "d"}, {'+', "a"}, {'+', "b"}, {'+', "c"}, {'+', "d"},
                   {'+', "e", 0, "1@a/total"}, {'+', "f", 0, "2@b/total"}},
                  8},
        // A greeting read gives its place back: no one is taken back then.
        CasPortes{"APlaceGivenBackMakesRoom",
                  huitEtDeuxPortes,
                  {{'+', "a"}, {'+', "b"}, {'+', "c"}, {'+', "d"}, {'+', "a"}, {'+', "b"}, {'+', "c"}, {'+', "d"},
                   {'-', "", 3}, {'+', "e"}},
                  8},
        // Giving back a place taken back, or twice, changes nothing.
        CasPortes{"LateOrRepeatedDepartures",
                  huitEtDeuxPortes,
                  {{'+', "a"}, {'+', "a"}, {'+', "a", 0, "1@a/adresse"}, {'-', "", 1}, {'-', "", 2}, {'-', "", 2}},
                  1},
        // The per-host share comes before the total: a host at its share
        // loses its own oldest, not another host's.
        CasPortes{"OwnShareBeforeTheTotal",
                  Portes::Reglage{3, 2},
                  {{'+', "a"}, {'+', "b"}, {'+', "b"}, {'+', "b", 0, "2@b/adresse"}, {'+', "c", 0, "1@a/total"}},
                  3}),
    [](const testing::TestParamInfo<CasPortes>& i) { return std::string(i.param.nom); });

}  // namespace
