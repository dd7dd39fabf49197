/*
 * Checks the log writer and the fingerprint of a file. A Journal receives a sink and, optionally,
 * a clock; ecrire joins its operands with blanks, puts the local time in front and hands the
 * finished line to the sink. The fingerprint functions read a file and give twelve hexadecimal
 * digits, or a fixed word when reading fails.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "application/empreinte_binaire.hpp"
#include "plateforme/journal.hpp"

namespace {

using namespace std::chrono;

TEST(Journal, DatedLinesWithSingleBlanksBetweenOperands) {
    // The zone is one hour ahead of UTC in winter, and 1 March comes before the change on the last
    // Sunday of March, so 08:04:05 must print as 09:04:05. tzset makes the C library read the
    // variable again.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    std::vector<std::string> lignes;
    auto instant = sys_days{year{2026} / 3 / 1} + hours{8} + minutes{4} + seconds{5};
    tabloire::plateforme::Journal j([&](std::string_view l) { lignes.emplace_back(l); }, [&] { return instant; });
    j.ecrire("tabloire", "0123456789ab", "écoute sur", ":8099");
    j.ecrire("machines :", 3, "connexions");
    ASSERT_EQ(lignes.size(), 2u);
    EXPECT_EQ(lignes[0], "2026/03/01 09:04:05 tabloire 0123456789ab écoute sur :8099\n");
    EXPECT_EQ(lignes[1], "2026/03/01 09:04:05 machines : 3 connexions\n");
    unsetenv("TZ");
    tzset();
}

TEST(Journal, ConcurrentWritersNeverInterleave) {
    std::vector<std::string> lignes;
    // The vector has no lock of its own, so the 8 × 500 lines arrive intact just if the Journal
    // serialises its calls to the sink.
    tabloire::plateforme::Journal j([&](std::string_view l) { lignes.emplace_back(l); });
    std::vector<std::thread> fils;
    for (int i = 0; i < 8; ++i) {
        fils.emplace_back([&, i] {
            for (int k = 0; k < 500; ++k) j.ecrire("fil", i, "ligne", k, std::string(100, static_cast<char>('a' + i)));
        });
    }
    for (auto& f : fils) f.join();
    ASSERT_EQ(lignes.size(), 4000u);
    // The back-reference asks for the same letter 99 more times, so a single foreign character in
    // the 100 breaks the match.
    std::regex forme(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} fil (\d) ligne \d+ ([a-h])\2{99}\n$)");
    for (const auto& l : lignes) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, forme)) << l;
        EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
    }
}

TEST(EmpreinteBinaire, TwelveHexOfTheFileOrUnknown) {
    std::string chemin = testing::TempDir() + "/empreinte-essai";
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // fingerprint is taken. The expected digits begin the well-known SHA-256 of "abc".
    std::ofstream(chemin) << "abc";
    EXPECT_EQ(tabloire::empreinteFichier(chemin), "ba7816bf8f01");
    std::ofstream(chemin, std::ios::app) << "d";
    EXPECT_NE(tabloire::empreinteFichier(chemin), "ba7816bf8f01");
    EXPECT_EQ(tabloire::empreinteFichier(chemin + "-absent"), "inconnue");
    EXPECT_EQ(tabloire::empreinteFichier("/"), "inconnue") << "a directory cannot be read";
    std::regex hex("^[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(tabloire::empreinteBinaire(), hex));
}

}  // namespace
