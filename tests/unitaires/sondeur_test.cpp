/*
 * Checks the processor, memory, traffic and link figures of a Sondeur against a small imitation of
 * the kernel's files under the temporary directory. A test writes its files, builds a probe on
 * that root, measures, rewrites the files, moves a hand-driven clock forward and measures again,
 * since loads and rates come from the difference between two readings. An unknown load, memory
 * share or rate is -1; an unknown link speed is 0.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "systeme/systeme.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of the kernel's files that a test writes and changes.
class Arbre : public testing::Test {
protected:
    void SetUp() override {
        // The process number and the test's name keep apart runs that share one temporary
        // directory.
        racine = fs::path(testing::TempDir()) / ("sonde-" + std::to_string(::getpid()) + "-" +
                                                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(racine);
        fs::create_directories(racine / "proc");
        fs::create_directories(racine / "sys/class/net");
    }
    void TearDown() override { fs::remove_all(racine); }
    void ecrire(const fs::path& relatif, const std::string& contenu) {
        fs::create_directories((racine / relatif).parent_path());
        // The temporary stream truncates the old file and closes at the end of the statement, so
        // the new contents are on disk before the next measurement.
        std::ofstream(racine / relatif) << contenu;
    }
    void interface(const std::string& nom, bool materielle, std::uint64_t rx, std::uint64_t tx,
                   std::optional<std::string> vitesse = std::nullopt) {
        auto d = fs::path("sys/class/net") / nom;
        // This directory is the one thing that tells a hardware interface from a virtual one here.
        if (materielle) fs::create_directories(racine / d / "device");
        ecrire(d / "statistics/rx_bytes", std::to_string(rx) + "\n");
        ecrire(d / "statistics/tx_bytes", std::to_string(tx) + "\n");
        if (vitesse) ecrire(d / "speed", *vitesse + "\n");
    }
    tabloire::Sondeur sondeur() {
        // The lambda holds its own share of the counter, so a probe already built sees each later
        // call to avancer.
        return tabloire::Sondeur(racine, [n = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); });
    }
    void avancer(std::chrono::nanoseconds d) { *ns += d.count(); }

    fs::path racine;
    // Nanoseconds of the fake steady clock, which moves only through avancer.
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
};

TEST_F(Arbre, ProcessorLoadFromTwoReadings) {
    // The last two columns, 7 and 7, must stay out of the total: the first eight add up to 1000,
    // of which 800 are idle.
    ecrire("proc/stat", "cpu  100 0 100 800 0 0 0 0 7 7\ncpu0 1 2 3 4 5 6 7 8\n");
    ecrire("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 333 kB\n");
    auto s = sondeur();
    auto premier = s.Mesurer();
    EXPECT_EQ(premier.CPU, -1);
    // 667 of 1000 kB are in use, 66.7 %, rounded to 67.
    EXPECT_EQ(premier.RAM, 67);
    ecrire("proc/stat", "cpu  200 0 150 850 50 0 0 0\n");
    avancer(500ms);
    EXPECT_EQ(s.Mesurer().CPU, -1) << "within a second: the same figures, no file read";
    avancer(500ms);
    // The total grew by 250 (1000 to 1250) and the idle time, fourth and fifth columns together,
    // by 100 (800 to 900), so 150 / 250 = 60 %. Counting the fifth column as work would give 80.
    EXPECT_EQ(s.Mesurer().CPU, 60);
}

TEST_F(Arbre, MalformedProcessorLinesGiveUnknownForTwoMeasurements) {
    // In turn: seven columns instead of eight, a single core's line instead of the sum, a column
    // that is not a number, and an empty file.
    for (const char* ligne : {"cpu 1 2 3 4 5 6 7\n", "cpu0 1 2 3 4 5 6 7 8\n", "cpu 1 2 3 x 5 6 7 8\n", ""}) {
        ecrire("proc/stat", "cpu 100 0 100 800 0 0 0 0\n");
        auto s = sondeur();
        s.Mesurer();
        ecrire("proc/stat", ligne);
        avancer(1s);
        EXPECT_EQ(s.Mesurer().CPU, -1) << ligne;
        ecrire("proc/stat", "cpu 300 0 100 900 0 0 0 0\n");
        avancer(1s);
        EXPECT_EQ(s.Mesurer().CPU, -1) << "both readings must be valid: " << ligne;
        ecrire("proc/stat", "cpu 400 0 100 1000 0 0 0 0\n");
        avancer(1s);
        // Two valid readings again: the total went from 1300 to 1500 and idle from 900 to 1000, so
        // half of the time was busy.
        EXPECT_EQ(s.Mesurer().CPU, 50);
    }
}

TEST_F(Arbre, Memory) {
    struct Cas {
        const char* contenu;
        std::int64_t ram;
    };
    // More memory available than the total is unknown, whereas a missing MemAvailable counts as 0
    // and gives 100. In the last case the unreadable total is passed over and the later
    // MemAvailable wins: (800 - 400) / 800 = 50, where the earlier one would give 75.
    for (Cas c : {Cas{"MemTotal: 1000 kB\nMemAvailable: 333 kB\n", 67}, Cas{"MemTotal: 1000 kB\nMemAvailable: 1001 kB\n", -1},
                  Cas{"MemTotal: 1000 kB\n", 100}, Cas{"MemAvailable: 3 kB\n", -1},
                  Cas{"MemTotal: x kB\nMemTotal: 800\nMemAvailable: 200\nMemAvailable: 400\n", 50}}) {
        ecrire("proc/meminfo", c.contenu);
        EXPECT_EQ(sondeur().memoire(), c.ram) << c.contenu;
    }
    fs::remove(racine / "proc/meminfo");
    EXPECT_EQ(sondeur().memoire(), -1);
}

TEST_F(Arbre, RatesOfHardwareInterfacesOnly) {
    interface("lo", false, 50'000'000, 50'000'000, "10000");
    interface("eth0", true, 1'000'000, 2'000, "1000");
    interface("wlan0", true, 0, 0, "100");
    auto s = sondeur();
    auto premier = s.Mesurer();
    EXPECT_EQ(premier.Recu, -1);
    // Speeds are read in megabits per second and reported in bytes: 1000 becomes 125,000,000. The
    // faster loopback is left out.
    EXPECT_EQ(premier.Lien, 125'000'000);
    EXPECT_EQ(s.interfaces(), (std::vector<std::string>{"eth0", "wlan0"}));
    interface("lo", false, 90'000'000, 90'000'000, "10000");
    interface("eth0", true, 3'500'000, 4'000, "1000");
    avancer(2s);
    auto second = s.Mesurer();
    // 2,500,000 more bytes over two seconds. The 40,000,000 that lo gained would show here if it
    // were counted.
    EXPECT_DOUBLE_EQ(second.Recu, 1'250'000);
    EXPECT_DOUBLE_EQ(second.Emis, 1'000);
    // A counter that drops: unknown once, then normal again.
    interface("eth0", true, 10, 4'100, "1000");
    avancer(1s);
    EXPECT_EQ(s.Mesurer().Recu, -1);
    interface("eth0", true, 1'010, 4'200, "1000");
    avancer(1s);
    // The reading that dropped to 10 became the new base: 1,010 - 10 over one second.
    EXPECT_DOUBLE_EQ(s.Mesurer().Recu, 1'000);
}

TEST_F(Arbre, LinkSpeeds) {
    interface("eth0", true, 0, 0, "-1");
    interface("eth1", true, 0, 0, "100");
    EXPECT_EQ(sondeur().lien(sondeur().interfaces()), 12'500'000) << "a down link (-1) is skipped";
    interface("eth2", true, 0, 0, "1000");
    // The fastest link is taken, not the sum, which would be 137,500,000.
    EXPECT_EQ(sondeur().lien(sondeur().interfaces()), 125'000'000);
    fs::remove_all(racine / "sys/class/net");
    auto s = sondeur();
    auto m = s.Mesurer();
    EXPECT_EQ(m.Lien, 0);
    avancer(1s);
    EXPECT_EQ(s.Mesurer().Recu, -1) << "no counted interface: the rates stay unknown";
}

TEST_F(Arbre, NothingAtAllIsTheUnknownSystem) {
    fs::remove_all(racine);
    auto s = sondeur();
    // This first measurement is needed so that the unknowns below don't merely come from having a
    // single reading.
    s.Mesurer();
    avancer(1s);
    auto m = s.Mesurer();
    EXPECT_EQ(m.CPU, -1);
    EXPECT_EQ(m.RAM, -1);
    EXPECT_EQ(m.Recu, -1);
    EXPECT_EQ(m.Emis, -1);
    EXPECT_EQ(m.Lien, 0);
}

TEST(LireEntier, TrimmedUnsignedOnly) {
    auto chemin = fs::path(testing::TempDir()) / "entier-essai";
    tabloire::Sondeur s("/");
    // Blanks around the number are accepted, but a sign, an empty file or a second number gives no
    // value; the largest 64-bit value still fits.
    for (auto [contenu, attendu] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
             {" 42\n", 42}, {"-1\n", std::nullopt}, {"", std::nullopt}, {"12 13", std::nullopt},
             {"18446744073709551615", UINT64_MAX}}) {
        std::ofstream(chemin) << contenu;
        EXPECT_EQ(s.lireEntier(chemin), attendu) << contenu;
    }
    EXPECT_EQ(s.lireEntier(chemin.string() + "-absent"), std::nullopt);
}

}  // namespace
