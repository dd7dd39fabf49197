/*
 * Checks how a request becomes a route, a redirect or an answer written by the server. The router
 * tests look up a method and a path among registered patterns and compare the kind of decision
 * with the one field that goes with it. The next ones cover the cleaning of paths and the encoding
 * of what goes into a Location header, on which redirects depend. The last ones start from raw
 * bytes and cross the header limits, the parsing, the routing and the body limit in one call,
 * without opening a socket.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "client_http.hpp"
#include "plateforme/http/http.hpp"
#include "plateforme/http/routeur.hpp"

namespace {

using tabloire::plateforme::Decision;

// The table the server registers, in its order.
class RouteurServeur : public testing::Test {
protected:
    RouteurServeur() {
        for (const char* m : {"POST /etat", "POST /musique", "POST /touche", "GET /icone/{nom}", "GET /api/vue",
                              "GET /flux", "GET /visualiseur", "GET /essai/trames", "GET /sante", "GET /"}) {
            r.ajouter(m);
        }
    }
    tabloire::plateforme::Routeur r;
    // Must hold the constructor's patterns in the same order, because a decision's route number is
    // used as an index into this list.
    const std::vector<std::string> noms{"POST /etat", "POST /musique", "POST /touche", "GET /icone/{nom}",
                                        "GET /api/vue", "GET /flux", "GET /visualiseur", "GET /essai/trames",
                                        "GET /sante", "GET /"};
};

TEST_F(RouteurServeur, MatchingTable) {
    struct Cas {
        const char* methode;
        const char* chemin;
        const char* attendu;  // a pattern, "404", "405 <Allow>" or "301 <target>"
    };
    // "GET /" takes any GET that nothing else matches, so no path gives 404 here and a wrong
    // method gives 405. That is also why PUT on /etat lists GET and HEAD beside POST. {nom} takes
    // exactly one segment that is not empty: /icone/ and /icone/a/b both fall to "GET /".
    for (Cas c : {Cas{"GET", "/sante", "GET /sante"}, Cas{"HEAD", "/sante", "GET /sante"},
                  Cas{"POST", "/sante", "405 GET, HEAD"}, Cas{"GET", "/inconnu", "GET /"},
                  Cas{"GET", "/index.html", "GET /"}, Cas{"GET", "/", "GET /"}, Cas{"POST", "/inconnu", "405 GET, HEAD"},
                  Cas{"POST", "/etat", "POST /etat"}, Cas{"GET", "/etat", "GET /"}, Cas{"PUT", "/etat", "405 GET, HEAD, POST"},
                  Cas{"GET", "/icone/abc", "GET /icone/{nom}"}, Cas{"GET", "/icone/", "GET /"},
                  Cas{"GET", "/icone/a/b", "GET /"}, Cas{"DELETE", "/icone/abc", "405 GET, HEAD"},
                  Cas{"GET", "/api/vue", "GET /api/vue"}, Cas{"GET", "/api/vue/", "GET /"},
                  Cas{"GET", "/flux", "GET /flux"}, Cas{"GET", "//sante", "301 /sante"},
                  Cas{"GET", "/a/../sante", "301 /sante"}, Cas{"GET", "/./flux", "301 /flux"},
                  Cas{"GET", "/x/", "GET /"}}) {
        Decision d = r.trouver(c.methode, c.chemin);
        std::string obtenu;
        // Each kind fills its own field, so only the one that belongs to it is read; `route` is an
        // index only when a pattern was found.
        switch (d.genre) {
            case Decision::Genre::trouvee: obtenu = noms[d.route]; break;
            case Decision::Genre::introuvable: obtenu = "404"; break;
            case Decision::Genre::methodeNonPermise: obtenu = "405 " + d.autorisees; break;
            case Decision::Genre::redirection: obtenu = "301 " + d.cible; break;
        }
        EXPECT_EQ(obtenu, c.attendu) << c.methode << " " << c.chemin;
    }
}

TEST_F(RouteurServeur, WildcardsArePercentDecoded) {
    // The path is split into segments before it is decoded. Were %2F decoded first, the name would
    // become two segments and {nom} would no longer match.
    Decision d = r.trouver("GET", "/icone/ab%20c%2Fd");
    ASSERT_EQ(d.genre, Decision::Genre::trouvee);
    EXPECT_EQ(d.parametre("nom"), "ab c/d");
}

TEST(Routeur, WithoutACatchAllUnknownPathsAre404) {
    tabloire::plateforme::Routeur r;
    r.ajouter("GET /sante");
    EXPECT_EQ(r.trouver("GET", "/rien").genre, Decision::Genre::introuvable);
    // 404 and not 405: no pattern of another method matches this path either.
    EXPECT_EQ(r.trouver("POST", "/rien").genre, Decision::Genre::introuvable);
}

TEST(Routeur, TheMostSpecificPatternWins) {
    tabloire::plateforme::Routeur r;
    // The wildcard is added first although it also matches /a/b, so a router that took the first
    // match would fail below.
    auto joker = r.ajouter("GET /a/{x}");
    auto exact = r.ajouter("GET /a/b");
    auto tete = r.ajouter("HEAD /a/b");
    auto sousArbre = r.ajouter("GET /a/");
    EXPECT_EQ(r.trouver("GET", "/a/b").route, exact);
    // A HEAD pattern wins over the GET one for the same path; on /a/c, which has none, HEAD falls
    // back to the GET pattern.
    EXPECT_EQ(r.trouver("HEAD", "/a/b").route, tete);
    EXPECT_EQ(r.trouver("GET", "/a/c").route, joker);
    EXPECT_EQ(r.trouver("HEAD", "/a/c").route, joker);
    EXPECT_EQ(r.trouver("GET", "/a/c/d").route, sousArbre);
    EXPECT_EQ(r.trouver("GET", "/a/").route, sousArbre);
}

TEST(Routeur, MalformedOrRepeatedPatternsAreRefused) {
    tabloire::plateforme::Routeur r;
    r.ajouter("GET /x/{n}");
    // The wildcard's name does not tell two patterns apart: both would match the same paths, with
    // nothing to choose between them. Another method, as in the last line, makes it a separate
    // route.
    EXPECT_THROW(r.ajouter("GET /x/{autre}"), std::invalid_argument);
    EXPECT_THROW(r.ajouter("/sans-methode"), std::invalid_argument);
    EXPECT_THROW(r.ajouter("GET sans-barre"), std::invalid_argument);
    EXPECT_NO_THROW(r.ajouter("POST /x/{n}"));
}

// A redirect's Location is a path on this server whatever the request held:
// browsers take "//host" and "/\\host" for another host.
TEST_F(RouteurServeur, RedirectTargetsStayOnThisServer) {
    struct Cas {
        const char* chemin;
        const char* cible;
    };
    // The /./ or /.. in these paths is what forces a redirect. A backslash becomes %5C, and a
    // percent sign is kept only before two hexadecimal digits: %41 stays, while /%zz%4/ becomes
    // /%25zz%254/.
    for (Cas c : {Cas{"/\\evil.com/./", "/%5Cevil.com/"}, Cas{"/\\\\evil.com/./", "/%5C%5Cevil.com/"},
                  Cas{"//evil.com/..", "/"}, Cas{"/./\\evil", "/%5Cevil"}, Cas{"/%5Cevil.com/./", "/%5Cevil.com/"},
                  Cas{"/a b/./", "/a%20b/"}, Cas{"/é/./", "/%C3%A9/"}, Cas{"/a\"<>/./", "/a%22%3C%3E/"},
                  Cas{"/^`{|}/./", "/%5E%60%7B%7C%7D/"}, Cas{"/\t\r\n\x7f/./", "/%09%0D%0A%7F/"},
                  Cas{"/100%/./", "/100%25/"}, Cas{"/%zz%4/./", "/%25zz%254/"},
                  Cas{"/a-._~!$&'()*+,;=:@%41/./", "/a-._~!$&'()*+,;=:@%41/"}, Cas{"/#?/./", "/%23%3F/"}}) {
        Decision d = r.trouver("GET", c.chemin);
        ASSERT_EQ(d.genre, Decision::Genre::redirection) << c.chemin;
        EXPECT_EQ(d.cible, c.cible) << c.chemin;
        const std::string& t = d.cible;
        // The rule is checked on its own, besides the exact text. The size is tested first because
        // a target of one character has no second one to compare.
        EXPECT_TRUE(t == "/" || (t.size() > 1 && t[0] == '/' && t[1] != '/' && t[1] != '\\')) << t;
        // The target must already be clean, or following it could send the browser round in
        // circles.
        EXPECT_EQ(r.trouver("GET", t).genre, Decision::Genre::trouvee) << "no second redirect: " << t;
    }
}

TEST(PourLocation, NeverTwoSlashesFirstAndQueriesEncoded) {
    for (const char* chemin : {"//evil.com/", "///", "", "evil.com"}) {
        std::string t = tabloire::plateforme::cheminPourLocation(chemin);
        // An empty result fails here: t[0] is then the null character, not a slash.
        EXPECT_TRUE(t == "/" || (t[0] == '/' && t[1] != '/')) << chemin << " → " << t;
    }
    struct Cas {
        const char* requete;
        const char* encodee;
    };
    // Line breaks are encoded so that a query cannot start a header line of its own. Sequences
    // already encoded stay as they are, so %C3%A9 is not encoded twice, while the raw é beside it
    // is.
    for (Cas c : {Cas{"x=1&y=/a?b", "x=1&y=/a?b"}, Cas{"a b\r\nSet-Cookie:x", "a%20b%0D%0ASet-Cookie:x"},
                  Cas{"q=%C3%A9&r=é", "q=%C3%A9&r=%C3%A9"}, Cas{"\\#%", "%5C%23%25"}}) {
        EXPECT_EQ(tabloire::plateforme::requetePourLocation(c.requete), c.encodee) << c.requete;
    }
}

TEST(CheminPropre, Table) {
    struct Cas {
        const char* chemin;
        const char* propre;
    };
    // Going up from the root stays at the root: /a/../../b gives /b. A final slash is kept, since
    // it can select a different pattern.
    for (Cas c : {Cas{"/", "/"}, Cas{"", "/"}, Cas{"//a", "/a"}, Cas{"/a/./b", "/a/b"}, Cas{"/a/../../b", "/b"},
                  Cas{"/a/", "/a/"}, Cas{"/a//", "/a/"}, Cas{"/..", "/"}}) {
        EXPECT_EQ(tabloire::plateforme::cheminPropre(c.chemin), c.propre) << c.chemin;
    }
}

}  // namespace

namespace {

// A request taken in from its bytes alone, as the server does: refusals,
// the router's own answers, and a body read through its route's limit.
TEST(AnalyserDemande, FromBytesToTheRouteOrTheServersOwnAnswer) {
    tabloire::plateforme::TableDesRoutes t;
    // Does nothing, but needs co_return to be a coroutine, as handlers must be.
    auto rien = [](tabloire::plateforme::Echange&) -> boost::asio::awaitable<void> { co_return; };
    t.ajouter("POST /etat", rien);
    t.ajouter("GET /sante", rien);
    // Eight bytes whatever the route: the bodies of 5 and 6 bytes fit, the one of 20 does not.
    auto limite = [](std::size_t) -> std::size_t { return 8; };
    using Issue = tabloire::plateforme::DemandeBrute::Issue;
    struct Cas {
        std::string octets;
        Issue issue;
        std::string debutReponse;  // empty: none written by the server
        std::string corps;
        bool depasse;
    };
    // This value alone is as long as the whole header may be, so the bytes around it put the
    // request over.
    const std::string longue(tabloire::plateforme::limiteEntetes, 'a');
    // A 404, 405 or 301 still counts as routee: the request was read correctly and the router
    // chose the answer. Only a header that is malformed or too large is refusee. The 20-byte body
    // keeps its first 8 bytes and sets depasse; the two chunks come out joined as "abcdef".
    for (const Cas& c : {
             Cas{"GET /sante HTTP/1.1\r\n\r\n", Issue::routee, "", "", false},
             Cas{"GET /sante HTTP/1.1\r\nHost: x\r\n", Issue::incomplete, "", "", false},
             Cas{"GET /sante HTTP/1.1\r\nX: " + longue + "\r\n\r\n", Issue::refusee, "HTTP/1.1 431 ", "", false},
             Cas{"GET /sante HTTP/9\r\n\r\n", Issue::refusee, "HTTP/1.1 400 ", "", false},
             Cas{"GET /ailleurs HTTP/1.1\r\n\r\n", Issue::routee, "HTTP/1.1 404 ", "", false},
             Cas{"PUT /sante HTTP/1.1\r\n\r\n", Issue::routee, "HTTP/1.1 405 ", "", false},
             Cas{"GET //sante?a=b HTTP/1.1\r\n\r\n", Issue::routee, "HTTP/1.1 301 ", "", false},
             Cas{"POST /etat HTTP/1.1\r\nContent-Length: 5\r\n\r\n{\"a\":", Issue::routee, "", "{\"a\":", false},
             Cas{"POST /etat HTTP/1.1\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij", Issue::routee, "", "01234567", true},
             Cas{"POST /etat HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", Issue::routee, "",
                 "abcdef", false},
         }) {
        auto d = tabloire::plateforme::analyserDemande(c.octets, t, limite);
        // Cut to 40 characters so that a failure on the oversized request does not print all of
        // it.
        const std::string_view tete = std::string_view(c.octets).substr(0, 40);
        EXPECT_EQ(d.issue, c.issue) << tete;
        EXPECT_EQ(d.reponse.substr(0, c.debutReponse.size()), c.debutReponse) << tete;
        // An empty expected start matches any answer on the line above, so this one checks that
        // nothing was written.
        EXPECT_EQ(d.reponse.empty(), c.debutReponse.empty()) << tete;
        EXPECT_EQ(d.corps.octets, c.corps) << tete;
        EXPECT_EQ(d.corps.depasse, c.depasse) << tete;
    }
    // The path is cleaned but the query must survive the redirect unchanged.
    auto redirigee = tabloire::plateforme::analyserDemande("GET //sante?a=b HTTP/1.1\r\n\r\n", t, limite);
    EXPECT_NE(redirigee.reponse.find("Location: /sante?a=b\r\n"), std::string::npos) << redirigee.reponse;
    auto refusee = tabloire::plateforme::analyserDemande("PUT /sante HTTP/1.1\r\n\r\n", t, limite);
    EXPECT_NE(refusee.reponse.find("Allow: GET, HEAD\r\n"), std::string::npos) << refusee.reponse;
}

// The whole header (request line, fields, blank line) is bounded in bytes and
// in fields, exactly, whether its blank line came or not. A malformed request
// line is refused as soon as it has come; the rest of a header, once whole.
TEST(AnalyserDemande, TheWholeHeaderIsBoundedInBytesAndFields) {
    tabloire::plateforme::TableDesRoutes t;
    t.ajouter("GET /sante", [](tabloire::plateforme::Echange&) -> boost::asio::awaitable<void> { co_return; });
    auto sansCorps = [](std::size_t) -> std::size_t { return 0; };
    using Issue = tabloire::plateforme::DemandeBrute::Issue;
    using tabloire::plateforme::limiteChamps;
    using tabloire::plateforme::limiteEntetes;
    struct Cas {
        const char* nom;
        std::string octets;
        Issue issue;
        std::string debutReponse;  // empty: none written by the server
    };
    // A complete header of exactly limiteEntetes bytes passes. Without its blank line, that size
    // is already refused, because the bytes still to come would exceed the limit; one byte less is
    // still waited for. The field count works the same way: one too many is refused at once, even
    // at 2000 bytes.
    for (const Cas& c : {
             Cas{"toutJusteDansLesBornes", essai::enteteDe(limiteChamps, limiteEntetes), Issue::routee, ""},
             Cas{"unOctetDeTrop", essai::enteteDe(limiteChamps, limiteEntetes + 1), Issue::refusee, "HTTP/1.1 431 "},
             Cas{"unChampDeTrop", essai::enteteDe(limiteChamps + 1, 2000), Issue::refusee, "HTTP/1.1 431 "},
             Cas{"enCoursDansLesBornes", essai::enteteDe(limiteChamps, limiteEntetes - 1, false), Issue::incomplete, ""},
             Cas{"enCoursALaLimiteSansLigneVide", essai::enteteDe(limiteChamps, limiteEntetes, false), Issue::refusee,
                 "HTTP/1.1 431 "},
             Cas{"enCoursUnChampDeTrop", essai::enteteDe(limiteChamps + 1, 2000, false), Issue::refusee, "HTTP/1.1 431 "},
             Cas{"ligneDeDemandeTropLongue", "GET /" + std::string(limiteEntetes, 'a'), Issue::refusee, "HTTP/1.1 431 "},
             Cas{"ligneDeDemandeMalFormeeEnCours", "GET /sante HTTQ/1.1\r\nHost: x\r\n", Issue::refusee, "HTTP/1.1 400 "},
             Cas{"champMalFormeEnCours", "GET /sante HTTP/1.1\r\nHost x\r\n", Issue::incomplete, ""},
             Cas{"champMalFormeEntier", "GET /sante HTTP/1.1\r\nHost x\r\n\r\n", Issue::refusee, "HTTP/1.1 400 "},
         }) {
        auto d = tabloire::plateforme::analyserDemande(c.octets, t, sansCorps);
        EXPECT_EQ(d.issue, c.issue) << c.nom;
        EXPECT_EQ(d.reponse.substr(0, c.debutReponse.size()), c.debutReponse) << c.nom;
        EXPECT_EQ(d.reponse.empty(), c.debutReponse.empty()) << c.nom;
    }
}

}  // namespace
