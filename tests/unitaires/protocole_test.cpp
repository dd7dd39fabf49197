/*
 * Exercises the line-based JSON protocol spoken with the machines, from raw bytes to checked keys.
 * Received bytes go through a cycle the tests imitate: place() lends room, recu() confirms what
 * was written there, and ligne() is called until it yields nothing. The message tests then parse a
 * line with LireMessage or write one with ligneDe, and the key tests spoil one property of a valid
 * Touche at a time. French error texts are compared word for word, so rewording one breaks these
 * tests. Text shortening and the short fingerprint are checked last.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "machines/machines.hpp"
#include "machines/protocole/protocole.hpp"
#include "plateforme/empreinte.hpp"

namespace {

using tabloire::protocole::DecoupeurLignes;
using tabloire::protocole::Touche;

// Feeds bytes as a network read would: copy at most the n bytes lent by place(), then tell recu()
// how many were written. The loop is needed because one call may lend less than the whole input,
// as when 300000 bytes arrive in a buffer of 65536. Progress depends on place() lending at least
// one byte whenever its pointer is not null.
void recevoir(DecoupeurLignes& d, std::string_view octets) {
    while (!octets.empty()) {
        auto [p, n] = d.place();
        // A fatal assertion leaves this helper but not its caller, so the calling test continues
        // with only part of the bytes delivered.
        ASSERT_NE(p, nullptr);
        std::size_t k = std::min(n, octets.size());
        std::memcpy(p, octets.data(), k);
        d.recu(k);
        octets.remove_prefix(k);
    }
}

// A fragment without a line end stays buffered until the rest arrives, and the end may be "\n" or
// "\r\n", neither of which appears in the returned text.
TEST(DecoupeurLignes, LinesFromFragments) {
    DecoupeurLignes d;
    recevoir(d, "{\"a\":");
    EXPECT_FALSE(d.ligne());
    recevoir(d, "1}\r\n{\"b\"");
    EXPECT_EQ(d.ligne(), std::optional<std::string_view>("{\"a\":1}"));
    EXPECT_FALSE(d.ligne());
    recevoir(d, ":2}\n\n\r\nreste");
    EXPECT_EQ(d.ligne(), std::optional<std::string_view>("{\"b\":2}"));
    // An empty line is a value holding "", distinct from the empty optional that means no complete
    // line yet. Here "\n" and "\r\n" each yield one.
    EXPECT_EQ(d.ligne(), std::optional<std::string_view>(""));
    EXPECT_EQ(d.ligne(), std::optional<std::string_view>(""));
    EXPECT_FALSE(d.ligne());
    // reste() hands over the bytes after the last complete line and consumes them, hence the empty
    // second answer.
    EXPECT_EQ(d.reste(), "reste");
    EXPECT_EQ(d.reste(), "");
}

// The limit counts the line end: tailleMaximale - 1 characters plus "\n" fill the buffer exactly,
// while tailleMaximale characters leave no room for the end that would complete them.
TEST(DecoupeurLignes, ALineOfSixMebibytesWithItsEndFitsOneMoreByteDoesNot) {
    {
        DecoupeurLignes d;
        EXPECT_EQ(d.capacite(), 65536u);
        recevoir(d, std::string(tabloire::protocole::tailleMaximale - 1, 'x') + "\n");
        auto l = d.ligne();
        ASSERT_TRUE(l);
        EXPECT_EQ(l->size(), tabloire::protocole::tailleMaximale - 1);
        EXPECT_EQ(d.capacite(), tabloire::protocole::tailleMaximale);
    }
    {
        DecoupeurLignes d;
        recevoir(d, std::string(tabloire::protocole::tailleMaximale, 'x'));
        EXPECT_FALSE(d.ligne());
        // recevoir stopped as soon as its input ran out, so this is the first request for room on
        // a full buffer. The null pointer is how an overlong line is reported.
        EXPECT_EQ(d.place().first, nullptr) << "full without a line end: too long";
        EXPECT_EQ(d.capacite(), tabloire::protocole::tailleMaximale) << "never more than the limit";
    }
    {
        // A long line after short ones: the consumed bytes make room first.
        DecoupeurLignes d;
        recevoir(d, std::string(1000, 'a') + "\n");
        ASSERT_TRUE(d.ligne());
        // The first line left 1001 consumed bytes. Were they kept in front, this line would need
        // 1001 bytes more than the limit allows.
        recevoir(d, std::string(tabloire::protocole::tailleMaximale - 1, 'y') + "\n");
        ASSERT_TRUE(d.ligne());
    }
}

TEST(DecoupeurLignes, AGrownBufferShrinksBackOnceItsLineIsUsed) {
    DecoupeurLignes d;
    recevoir(d, std::string(300000, 'x') + "\nsuite");
    ASSERT_TRUE(d.ligne());
    EXPECT_GT(d.capacite(), 65536u);
    // Called after the long line has been taken, when just the five bytes of "suite" are pending.
    // They must be carried into the smaller buffer, since the final "\n" completes them.
    d.reduire();
    EXPECT_EQ(d.capacite(), 65536u);
    recevoir(d, "\n");
    EXPECT_EQ(d.ligne(), std::optional<std::string_view>("suite")) << "the unfinished line survives";
}

// Keys match whatever their case and unknown ones are skipped with their whole value, but a line
// must hold exactly one JSON object whose known fields have the right type.
TEST(LireMessage, LenientKeysAndStrictLines) {
    auto m = tabloire::protocole::LireMessage(R"({"Type":"battement","inconnu":[1,{}]})");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Type, "battement");
    auto b = tabloire::protocole::LireMessage(R"({"type":"bonjour","machine":"atelier","jeton":"t"})");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->Protocole, 0);
    // false and null must stay apart: ouverte becomes an optional holding false, whereas en_cours
    // stays without a value.
    auto e = tabloire::protocole::LireMessage(R"({"type":"etat","id":"k","ouverte":false,"en_cours":null,"dernier":{"issue":"fait","age":3}})");
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->Ouverte, std::optional<bool>(false));
    EXPECT_FALSE(e->EnCours);
    ASSERT_TRUE(e->Dernier);
    EXPECT_EQ(e->Dernier->Age, 3);
    auto t = tabloire::protocole::LireMessage(R"({"type":"touches","touches":[{"id":"a","icone":{"png":"iVBORw0KGgo="}}]})");
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(tabloire::protocole::EstPNG(t->Touches[0].Icone.PNG));
    // Each rejected line fails for its own reason: nothing to read, trailing data, an array at the
    // top, a negative or fractional number, bad base64, or a number where text is expected. The
    // common prefix is what callers can count on.
    for (const char* faux : {"", "   ", "null x", R"({"type":"x"} {"type":"y"})", "[]", R"({"numero":-1})",
                             R"({"numero":1.5})", R"({"touches":[{"icone":{"png":"!!"}}]})", R"({"type":1})"}) {
        auto r = tabloire::protocole::LireMessage(faux);
        ASSERT_FALSE(r.ok()) << faux;
        EXPECT_TRUE(r.erreur().texte().starts_with("message illisible : ")) << r.erreur().texte();
    }
}

// What a machine may send that nothing reads, and what it sends badly.
TEST(LireMessage, OutsideInputTable) {
    const std::string chiffres(100000, '9');
    struct Cas {
        // A std::string rather than a C string, because one row contains a NUL byte that would
        // otherwise end the line early.
        std::string ligne;
        std::string erreur;  // empty: read
        std::string type = {};
        std::string libelle = {};
    };
    // Numbers in skipped fields need only be well formed, so 1e400 passes under x but is refused
    // under numero. Lone surrogates and invalid UTF-8 in a label become U+FFFD instead of failing.
    // Raw control characters do fail, with an offset counted from 1: 25 bytes precede the tab, so
    // it is reported at byte 26.
    for (const Cas& c : {
             Cas{R"({"type":"battement","x":1e400})", "", "battement", ""},
             Cas{R"({"type":"battement","x":[-1e400,{"y":)" + chiffres + "}]}", "", "battement", ""},
             Cas{R"({"type":"battement","x":"\ud800"})", "", "battement", ""},
             Cas{R"({"type":"touches","touches":[{"id":"a","libelle":"\ud800","z":1e-400}]})", "", "touches",
                 "\xEF\xBF\xBD"},
             Cas{R"({"type":"touches","touches":[{"id":"a","libelle":"caf\u00e9 \ud83d\ude00"}]})", "", "touches",
                 "café \xF0\x9F\x98\x80"},
             Cas{"{\"type\":\"touches\",\"touches\":[{\"id\":\"a\",\"libelle\":\"caf\xe9\"}]}", "", "touches",
                 "caf\xEF\xBF\xBD"},
             Cas{"{\"type\":\"battement\",\"x\":\"\t\"}",
                 R"(message illisible : JSON invalide à l'octet 26 : "\t" inattendu)"},
             Cas{R"({"type":"touches","touches":[{"id":"a","libelle":")" + std::string(1, '\0') + R"("}]})",
                 R"(message illisible : JSON invalide à l'octet 51 : "\x00" inattendu)"},
             Cas{R"({"type":"battement"} {})", R"(message illisible : JSON invalide à l'octet 22 : "{" inattendu)"},
             Cas{R"({"type":"battement")", "message illisible : fin inattendue du JSON"},
             Cas{R"({"numero":1e400})", "message illisible : numero : le nombre 1e400 n'est pas un entier"},
             Cas{R"({"numero":18446744073709551616})",
                 "message illisible : numero : le nombre 18446744073709551616 est hors des bornes permises"},
         }) {
        auto m = tabloire::protocole::LireMessage(c.ligne);
        if (!c.erreur.empty()) {
            // The excerpt is cut to 60 bytes because one row carries a number of 100000 digits.
            ASSERT_FALSE(m.ok()) << c.ligne.substr(0, 60);
            EXPECT_EQ(m.erreur().texte(), c.erreur);
            continue;
        }
        ASSERT_TRUE(m.ok()) << c.ligne.substr(0, 60) << " : " << m.erreur().texte();
        EXPECT_EQ(m->Type, c.type);
        // Rows without an expected label carry no touches, so indexing the list is reserved for
        // the others.
        if (!c.libelle.empty()) {
            ASSERT_EQ(m->Touches.size(), 1u);
            EXPECT_EQ(m->Touches[0].Libelle, c.libelle);
        }
    }
}

// Empty texts and zero numbers are left out, fields keep a fixed order, and each line ends with
// the "\n" that DecoupeurLignes splits on.
TEST(LigneDe, CompactLinesInFieldOrder) {
    tabloire::protocole::Message m;
    m.Type = "bienvenue";
    m.Protocole = 1;
    EXPECT_EQ(tabloire::protocole::ligneDe(m), "{\"type\":\"bienvenue\",\"protocole\":1}\n");
    tabloire::protocole::Message b;
    b.Type = "battement";
    EXPECT_EQ(tabloire::protocole::ligneDe(b), "{\"type\":\"battement\"}\n");
    tabloire::protocole::Message a;
    a.Type = "appui";
    a.Numero = 3;
    a.Touche = "cafe";
    EXPECT_EQ(tabloire::protocole::ligneDe(a), "{\"type\":\"appui\",\"numero\":3,\"touche\":\"cafe\"}\n");
    tabloire::protocole::Message r;
    r.Type = "refus";
    r.Raison = "<b>&\u2028";
    EXPECT_EQ(tabloire::protocole::ligneDe(r), "{\"type\":\"refus\",\"raison\":\"\\u003cb\\u003e\\u0026\\u2028\"}\n");
    tabloire::protocole::Message e;
    e.Type = "etat";
    e.ID = "k";
    // An optional holding false is written, unlike a plain false such as the one that ends key "a"
    // below. The zero age in the issue is dropped too.
    e.Ouverte = false;
    e.Dernier = tabloire::protocole::Issue{"fait", "", 0};
    EXPECT_EQ(tabloire::protocole::ligneDe(e),
              "{\"type\":\"etat\",\"id\":\"k\",\"ouverte\":false,\"dernier\":{\"issue\":\"fait\"}}\n");
    tabloire::protocole::Message t;
    t.Type = "touches";
    // icone is written even when empty, as {}, whereas a zero delay and an unset confirmation
    // disappear.
    t.Touches.push_back(Touche{"a", "A", "application", {}, 0, false});
    t.Touches.push_back(Touche{"b", "B", "commande", {"☕", {0x89, 'P'}}, 30, true});
    EXPECT_EQ(tabloire::protocole::ligneDe(t),
              "{\"type\":\"touches\",\"touches\":[{\"id\":\"a\",\"libelle\":\"A\",\"genre\":\"application\",\"icone\":{}},"
              "{\"id\":\"b\",\"libelle\":\"B\",\"genre\":\"commande\",\"icone\":{\"emoji\":\"☕\",\"png\":\"iVA=\"},"
              "\"delai\":30,\"confirmer\":true}]}\n");
}

// A key that passes every check, used as the starting point for the faulty ones. Its zero delay is
// accepted because the genre is not "commande".
Touche bonne(std::string id = "cafe") { return Touche{std::move(id), "Café", "application", {}, 0, false}; }

// Builds data of an exact size that begins with the PNG signature and continues with zeros. Below
// 8 bytes the signature itself is cut, so png(7) is not recognised and nothing is written past the
// end.
tabloire::plateforme::json::Octets png(std::size_t taille) {
    tabloire::plateforme::json::Octets o(taille, 0);
    const std::uint8_t entete[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::copy(entete, entete + std::min<std::size_t>(8, taille), o.begin());
    return o;
}

TEST(VerifierTouche, Table) {
    // Each row changes a fresh copy, so a refusal can come from that change alone.
    auto avec = [](auto modifier) {
        Touche t = bonne();
        modifier(t);
        return t;
    };
    std::string quaranteAccents, quaranteEtUn;
    // Forty accented letters take 80 bytes in UTF-8, which shows that the label limit counts
    // characters. The emoji limit, in contrast, counts bytes.
    for (int i = 0; i < 40; ++i) quaranteAccents += "é";
    quaranteEtUn = quaranteAccents + "e";
    struct Cas {
        Touche t;
        const char* erreur;
    };
    // A null error means the key must be accepted. Limits are tested on both sides: 32 and 33
    // characters for an id, 3600 and 3601 seconds for a delay, 65536 and 65537 bytes for an icon.
    // An overlong id is cut short in its message, and the delay is checked for "commande" only, so
    // -7 passes on an application.
    std::vector<Cas> table{
        {bonne(), nullptr},
        {avec([](Touche& t) { t.ID = std::string(32, 'a'); }), nullptr},
        {avec([](Touche& t) { t.ID = std::string(33, 'a'); }),
         "id \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\" : minuscules, chiffres et tirets, 1 à 32"},
        {avec([](Touche& t) { t.ID = "Cafe"; }), "id \"Cafe\" : minuscules, chiffres et tirets, 1 à 32"},
        {avec([](Touche& t) { t.ID = "ca_fe"; }), "id \"ca_fe\" : minuscules, chiffres et tirets, 1 à 32"},
        {avec([](Touche& t) { t.ID = ""; }), "id \"\" : minuscules, chiffres et tirets, 1 à 32"},
        {avec([](Touche& t) { t.ID = std::string(45, 'Z'); }),
         "id \"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ\" : minuscules, chiffres et tirets, 1 à 32"},
        {avec([](Touche& t) { t.Libelle = ""; }), "libellé vide"},
        {avec([](Touche& t) { t.Libelle = "   "; }), nullptr},
        {avec([&](Touche& t) { t.Libelle = quaranteAccents; }), nullptr},
        {avec([&](Touche& t) { t.Libelle = quaranteEtUn; }), "libellé de plus de 40 caractères"},
        {avec([](Touche& t) { t.Genre = "Application"; }), "genre \"Application\" inconnu"},
        {avec([](Touche& t) { t.Genre = "commande"; }), "délai de 0 s, de 1 à 3600"},
        {avec([](Touche& t) { t.Genre = "commande", t.Delai = 1; }), nullptr},
        {avec([](Touche& t) { t.Genre = "commande", t.Delai = 3600; }), nullptr},
        {avec([](Touche& t) { t.Genre = "commande", t.Delai = 3601; }), "délai de 3601 s, de 1 à 3600"},
        {avec([](Touche& t) { t.Delai = -7; }), nullptr},
        {avec([](Touche& t) { t.Icone.Emoji = std::string(16, 'e'); }), nullptr},
        {avec([](Touche& t) { t.Icone.Emoji = std::string(17, 'e'); }), "emoji de plus de 16 octets"},
        {avec([](Touche& t) { t.Icone.PNG = png(65536); }), nullptr},
        {avec([](Touche& t) { t.Icone.PNG = png(65537); }), "icône de plus de 64 Kio"},
        {avec([](Touche& t) { t.Icone.PNG = png(7); }), "icône qui n'est pas un PNG"},
        {avec([](Touche& t) { t.Icone.PNG = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}; }), "icône qui n'est pas un PNG"},
    };
    for (const auto& c : table) {
        auto e = tabloire::protocole::verifierTouche(c.t);
        if (c.erreur) {
            ASSERT_TRUE(e) << c.erreur;
            EXPECT_EQ(e->texte(), c.erreur);
        } else {
            // The streamed text is evaluated only when the expectation fails, so e is dereferenced
            // only if it holds an error.
            EXPECT_FALSE(e) << c.t.ID << " " << e->texte();
        }
    }
}

// Positions in messages count from 1, and a duplicate is reported at its second appearance: a, b,
// a blames key 3. An empty list is valid.
TEST(VerifierTouches, CountDuplicatesAndPositions) {
    std::vector<Touche> soixante;
    for (int i = 0; i < 60; ++i) soixante.push_back(bonne("t" + std::to_string(i)));
    EXPECT_FALSE(tabloire::protocole::VerifierTouches(soixante));
    EXPECT_FALSE(tabloire::protocole::VerifierTouches({}));
    auto soixanteEtUne = soixante;
    // All 61 ids differ, leaving the count as the sole reason for refusal.
    soixanteEtUne.push_back(bonne("encore"));
    EXPECT_EQ(tabloire::protocole::VerifierTouches(soixanteEtUne)->texte(), "61 touches, 60 au plus");
    EXPECT_EQ(tabloire::protocole::VerifierTouches({bonne("a"), bonne("b"), bonne("a")})->texte(),
              "touche 3 : id \"a\" en double");
    Touche vide = bonne();
    vide.Libelle = "";
    EXPECT_EQ(tabloire::protocole::VerifierTouches({vide})->texte(), "touche 1 : libellé vide");
    Touche fausse = bonne("b");
    fausse.Genre = "x";
    EXPECT_EQ(tabloire::protocole::VerifierTouches({bonne("a"), fausse})->texte(), "touche 2 : genre \"x\" inconnu");
}

// Text over 200 code points keeps its first 199 and gains "…", so the result is again 200 long.
// Cutting by bytes could split an "é" in two.
TEST(Borner, TwoHundredCodePointsAtMost) {
    EXPECT_EQ(tabloire::machines::borner(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(tabloire::machines::borner(std::string(250, 'a')), std::string(199, 'a') + "…");
    std::string accents;
    for (int i = 0; i < 201; ++i) accents += "é";
    std::string attendu;
    for (int i = 0; i < 199; ++i) attendu += "é";
    EXPECT_EQ(tabloire::machines::borner(accents), attendu + "…");
}

TEST(Empreinte, SixteenHexDigitsOfTheSha256) {
    // The expected value is the first 8 bytes of the well-known SHA-256 digest of "abc".
    tabloire::plateforme::json::Octets abc{'a', 'b', 'c'};
    EXPECT_EQ(tabloire::machines::empreinte(abc), "ba7816bf8f01cfea");
}

}  // namespace
