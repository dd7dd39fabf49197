/*
 * Checks the text helpers: quoting, compact durations, trimming, lower case, Base64 and SHA-256
 * with its comparison. Most tests run a table of inputs and expected outputs, and many cases sit
 * where bytes and characters differ, such as accents, invalid UTF-8 and letters whose encoded
 * length changes.
 */
#include <gtest/gtest.h>

#include "plateforme/base64.hpp"
#include "plateforme/empreinte.hpp"
#include "plateforme/texte.hpp"

namespace {

using namespace std::chrono_literals;
using tabloire::plateforme::guillemets;

TEST(Guillemets, EscapesWhatCannotBePrinted) {
    struct Cas {
        const char* entree;
        const char* sortie;
    };
    for (Cas c : {Cas{"atelier", R"("atelier")"}, Cas{"a\"b\\c", R"("a\"b\\c")"}, Cas{"l\nr\tz", R"("l\nr\tz")"},
                  Cas{"\x01", R"("\x01")"}, Cas{"\x7f", R"("\x7f")"}, Cas{"été", "\"été\""},
                  Cas{"\xff", R"("\xff")"}, Cas{"a\u00a0b", R"("a\u00a0b")"}, Cas{"\u200b", R"("\u200b")"},
                  Cas{"🎵", "\"🎵\""}, Cas{"\U000F0000", R"("\U000f0000")"}}) {
        EXPECT_EQ(guillemets(c.entree), c.sortie) << c.entree;
    }
}

TEST(Guillemets, CutToCodePointsBeforeQuoting) {
    std::string longue(45, 'x');
    EXPECT_EQ(guillemets(longue, 40), "\"" + std::string(40, 'x') + "\"");
    std::string accents;
    // 41 letters of two bytes each, 82 bytes: a limit counted in bytes would keep 20 of them
    // instead of 40.
    for (int i = 0; i < 41; ++i) accents += "é";
    std::string attendu = "\"";
    for (int i = 0; i < 40; ++i) attendu += "é";
    EXPECT_EQ(guillemets(accents, 40), attendu + "\"");
    EXPECT_EQ(tabloire::plateforme::nombreDeCaracteres(accents), 41u);
}

TEST(DureeCompacte, Table) {
    struct Cas {
        std::chrono::nanoseconds d;
        const char* texte;
    };
    // From one minute up, the smaller units are written even when zero (1h0m0s). Below one second
    // the unit itself shrinks to ms, µs or ns, and a fraction is kept without trailing zeros.
    for (Cas c : {Cas{45s, "45s"}, Cas{1h + 2min + 3s, "1h2m3s"}, Cas{1h, "1h0m0s"}, Cas{2min, "2m0s"},
                  Cas{1500ms, "1.5s"}, Cas{250ms, "250ms"}, Cas{0s, "0s"}, Cas{1500ns, "1.5µs"}, Cas{3ns, "3ns"},
                  Cas{-45s, "-45s"}, Cas{90min + 500ms, "1h30m0.5s"}}) {
        EXPECT_EQ(tabloire::plateforme::dureeCompacte(c.d), c.texte);
    }
}

TEST(SansBlancs, TrimsAsciiAndUnicodeBlanks) {
    EXPECT_EQ(tabloire::plateforme::sansBlancs("  a b \t\n"), "a b");
    // These blanks take two or three bytes in UTF-8, so trimming has to go by whole characters.
    EXPECT_EQ(tabloire::plateforme::sansBlancs("\u00a0\u3000x\u2003"), "x");
    EXPECT_EQ(tabloire::plateforme::sansBlancs(" \t "), "");
    EXPECT_EQ(tabloire::plateforme::sansBlancs("é"), "é");
}

TEST(Minuscules, UnicodeSimpleCaseMapping) {
    struct Cas {
        const char* texte;
        const char* minuscules;
    };
    // Each character maps to a single one: İ gives a plain i with no combining dot. The byte
    // length may still change, as Ⱥ takes two bytes and ⱥ three, so the result can't be written
    // over the input in place. Invalid bytes pass through unchanged.
    for (Cas c : {Cas{"ABC xyz 09", "abc xyz 09"}, Cas{"ÉCOLE Été", "école été"}, Cas{"ΩMEGA", "ωmega"},
                  Cas{"ДОМ", "дом"}, Cas{"İI", "ii"}, Cas{"ẞ", "ß"}, Cas{"Ⱥ", "ⱥ"}, Cas{"𐐀", "𐐨"},
                  Cas{"A\xff" "B\xc3", "a\xff" "b\xc3"}, Cas{"ß ǅ", "ß ǆ"}}) {
        EXPECT_EQ(tabloire::plateforme::minuscules(c.texte), c.minuscules) << c.texte;
    }
}

TEST(Base64, Table) {
    struct Cas {
        const char* clair;
        const char* code;
    };
    for (Cas c : {Cas{"", ""}, Cas{"f", "Zg=="}, Cas{"fo", "Zm8="}, Cas{"foo", "Zm9v"}, Cas{"foob", "Zm9vYg=="}}) {
        std::string s = c.clair;
        EXPECT_EQ(tabloire::plateforme::base64(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), c.code);
        auto retour = tabloire::plateforme::depuisBase64(c.code);
        // An assertion, since the next line dereferences the optional.
        ASSERT_TRUE(retour);
        EXPECT_EQ(std::string(retour->begin(), retour->end()), s);
    }
    // Padding must be complete, at the end and not too long, and nothing may follow it; characters
    // outside the alphabet are refused, except the line breaks accepted below.
    for (const char* faux : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "=Zg="}) {
        EXPECT_FALSE(tabloire::plateforme::depuisBase64(faux)) << faux;
    }
    EXPECT_TRUE(tabloire::plateforme::depuisBase64("Zm9v\r\nYg=="));
}

TEST(Empreinte, Sha256AndConstantTimeComparison) {
    auto r = tabloire::plateforme::sha256("abc");
    EXPECT_EQ(tabloire::plateforme::hexadecimal(r.data(), r.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(tabloire::plateforme::egauxEnTempsConstant("secret", "secret"));
    EXPECT_FALSE(tabloire::plateforme::egauxEnTempsConstant("secret", "secreT"));
    // A prefix is not equal: the lengths count as well as the bytes.
    EXPECT_FALSE(tabloire::plateforme::egauxEnTempsConstant("secre", "secret"));
    EXPECT_TRUE(tabloire::plateforme::egauxEnTempsConstant("", ""));
}

}  // namespace
