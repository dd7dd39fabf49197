// The socket-free rules of the machines port's TLS: what its first byte
// makes of a connection, and the fingerprint an agent's configuration pins.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/configuration.hpp"
#include "machines/protocole/flux.hpp"

namespace {

using tabloire::protocole::Ouverture;

// One row for trier: the first byte received, whether clear text is admitted, and the outcome
// expected. nom also becomes part of the test's name.
struct CasOuverture {
    const char* nom;
    std::uint8_t premier;
    bool clairAdmis;
    Ouverture attendue;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of CasOuverture; without it a failing case would be shown as raw bytes.
void PrintTo(const CasOuverture& c, std::ostream* os) { *os << c.nom; }
// GoogleTest wants these names unique within the suite and made of letters, digits and
// underscores, which binds the nom of each row.
std::string nomOuverture(const testing::TestParamInfo<CasOuverture>& i) { return i.param.nom; }

class PremierOctet : public testing::TestWithParam<CasOuverture> {};

TEST_P(PremierOctet, SortsTheConnection) {
    const auto& c = GetParam();
    EXPECT_EQ(tabloire::protocole::trier(c.premier, c.clairAdmis), c.attendue);
}

// Admitting clear text changes the outcome for '{', from refus to clair, and for a blank, from
// fermer to clair. It changes nothing for 0x16 and 0x15, which are listed with both settings for
// that reason.
INSTANTIATE_TEST_SUITE_P(
    Table, PremierOctet,
    testing::Values(CasOuverture{"enregistrementTls", 0x16, false, Ouverture::poignee},
                    CasOuverture{"enregistrementTlsClairAdmis", 0x16, true, Ouverture::poignee},
                    CasOuverture{"ligneRefusee", '{', false, Ouverture::refus},
                    CasOuverture{"ligneAdmise", '{', true, Ouverture::clair},
                    // Anything else in clear is the line protocol's to judge, as on a port without TLS.
                    CasOuverture{"blancAdmis", ' ', true, Ouverture::clair},
                    CasOuverture{"blancRefuse", ' ', false, Ouverture::fermer},
                    CasOuverture{"requeteHttp", 'G', false, Ouverture::fermer},
                    CasOuverture{"alerteTls", 0x15, false, Ouverture::alerte},
                    CasOuverture{"alerteTlsClairAdmis", 0x15, true, Ouverture::alerte},
                    CasOuverture{"donneesTls", 0x17, false, Ouverture::fermer},
                    CasOuverture{"helloSslv2", 0x80, false, Ouverture::fermer},
                    CasOuverture{"octetNul", 0x00, false, Ouverture::fermer},
                    CasOuverture{"octetFF", 0xff, false, Ouverture::fermer}),
    nomOuverture);

// The same 32 bytes in two spellings: 64 lower-case digits in a row, and upper-case pairs joined
// by colons. The second is also the form texteEmpreinte gives back, so the two constants must
// change together.
constexpr const char* hexa = "5e8a0f3c9b1d2e4f60718293a4b5c6d7e8f90a1b2c3d4e5f6a7b8c9d0e1f2a3b";
constexpr const char* paires =
    "5E:8A:0F:3C:9B:1D:2E:4F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:6A:7B:8C:9D:0E:1F:2A:3B";

// texte is a std::string because several rows are built by joining or cutting the two constants
// above.
struct CasEmpreinte {
    const char* nom;
    std::string texte;
    bool valide;
};
void PrintTo(const CasEmpreinte& c, std::ostream* os) { *os << c.nom; }
std::string nomEmpreinte(const testing::TestParamInfo<CasEmpreinte>& i) { return i.param.nom; }

class LireEmpreinte : public testing::TestWithParam<CasEmpreinte> {};

// Whichever spelling was accepted, writing it back must give the form in pairs, which shows that
// the bytes were read and not just the shape. A refusal must have the word empreinte in its text.
TEST_P(LireEmpreinte, ReadsWhatOpensslPrintsAndNothingElse) {
    const auto& c = GetParam();
    auto e = tabloire::protocole::LireEmpreinte(c.texte);
    ASSERT_EQ(e.ok(), c.valide) << (e ? tabloire::protocole::texteEmpreinte(*e) : e.erreur().texte());
    if (e) {
        EXPECT_EQ(tabloire::protocole::texteEmpreinte(*e), paires);
    } else {
        EXPECT_NE(e.erreur().texte().find("empreinte"), std::string::npos) << e.erreur().texte();
    }
}

// Each refused row breaks one rule: 65 digits, 63 digits, 31 pairs, a SHA-1 of 20 bytes.
// "separateurManquant" lacks its first colon but has one more at the end, so it keeps both the 64
// digits and the 95 characters of the right form: counting alone would let it through.
INSTANTIATE_TEST_SUITE_P(
    Table, LireEmpreinte,
    testing::Values(CasEmpreinte{"parPaires", paires, true}, CasEmpreinte{"contigue", hexa, true},
                    CasEmpreinte{"majuscules", "5E8A0F3C9B1D2E4F60718293A4B5C6D7E8F90A1B2C3D4E5F6A7B8C9D0E1F2A3B", true},
                    CasEmpreinte{"ligneOpenssl3", std::string("sha256 Fingerprint=") + paires, true},
                    CasEmpreinte{"ligneOpensslMajuscules", std::string("SHA256 Fingerprint=") + paires, true},
                    CasEmpreinte{"blancsAutour", std::string("  ") + paires + "\n", true},
                    CasEmpreinte{"sha1", "sha1 Fingerprint=5E:8A:0F:3C:9B:1D:2E:4F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B", false},
                    CasEmpreinte{"unChiffreDeTrop", std::string(hexa) + "0", false},
                    CasEmpreinte{"unChiffreDeMoins", std::string(hexa).substr(1), false},
                    CasEmpreinte{"pairesIncompletes", std::string(paires).substr(3), false},
                    CasEmpreinte{"separateurManquant", "5E8A:0F:3C:9B:1D:2E:4F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:6A:7B:8C:9D:0E:1F:2A:3B:", false},
                    CasEmpreinte{"tirets", "5E-8A-0F-3C-9B-1D-2E-4F-60-71-82-93-A4-B5-C6-D7-E8-F9-0A-1B-2C-3D-4E-5F-6A-7B-8C-9D-0E-1F-2A-3B", false},
                    CasEmpreinte{"pasHexadecimal", "ZZ:8A:0F:3C:9B:1D:2E:4F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:6A:7B:8C:9D:0E:1F:2A:3B", false},
                    CasEmpreinte{"vide", "", false}),
    nomEmpreinte);

// The configuration refuses a fingerprint it could not pin, which the
// program turns into exit status 2.
TEST(ConfigurationTls, AFingerprintOfTheWrongFormIsAConfigurationError) {
    // base leaves the JSON object open, so that each case can add its members and the closing
    // brace.
    const std::string base = R"({"ecran": "ecran:8098", "machine": "atelier", "jeton": "j")";
    EXPECT_TRUE(tabloire::agent::lireConfiguration(base + "}", std::nullopt));
    EXPECT_TRUE(tabloire::agent::lireConfiguration(base + R"(, "empreinte": ")" + paires + "\"}", std::nullopt));
    auto courte = tabloire::agent::lireConfiguration(base + R"(, "empreinte": "5E:8A"})", std::nullopt);
    ASSERT_FALSE(courte);
    // rfind with position 0 can match at the very start only, which makes this a prefix test; the
    // rest of the message is left free.
    EXPECT_EQ(courte.erreur().texte().rfind("« empreinte » : empreinte \"5E:8A\" : 64 chiffres hexadécimaux", 0), 0u)
        << courte.erreur().texte();
    // The fingerprint is well formed here, so the refusal can only come from giving "ca" beside
    // it.
    auto deux =
        tabloire::agent::lireConfiguration(base + R"(, "empreinte": ")" + paires + R"(", "ca": "/etc/ca.pem"})", std::nullopt);
    ASSERT_FALSE(deux);
    EXPECT_EQ(deux.erreur().texte(), "« empreinte » ou « ca », pas les deux");
}

}  // namespace
