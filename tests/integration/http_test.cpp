#include <gtest/gtest.h>

#include <thread>

#include "client_http.hpp"
#include "serveur_essai.hpp"

namespace {

using namespace std::chrono_literals;
using essai::Connexion;
using essai::texteRequete;

class Http : public testing::Test {
protected:
    void SetUp() override { s.demarrer(); }
    std::string machine() {
        auto r = essai::requete(s.port(), "GET", "/api/vue");
        if (!r) return "?";
        auto debut = r->corps.find(R"("machine":")");
        if (debut == std::string::npos) return "?";
        debut += 11;
        return r->corps.substr(debut, r->corps.find('"', debut) - debut);
    }
    bool vivant() {
        auto r = essai::requete(s.port(), "GET", "/sante");
        return r && r->statut == 200;
    }
    essai::ServeurEssai s;
};

TEST_F(Http, MalformedRequestsGet400AndAClosedConnection) {
    for (const char* brut : {"GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\nHost essai\r\n\r\n", "GET / HTTQ/1.1\r\n\r\n",
                             "POST /etat HTTP/1.1\r\nContent-Length: abc\r\n\r\n"}) {
        Connexion c(s.port());
        c.envoyer(brut);
        auto r = c.lireReponse(2000ms);
        ASSERT_TRUE(r) << brut;
        EXPECT_EQ(r->statut, 400) << brut;
        EXPECT_EQ(r->corps, "400 Bad Request");
        EXPECT_TRUE(c.fermeeParLePair(2000ms));
    }
    EXPECT_TRUE(vivant());
}

TEST_F(Http, OversizedHeadersGet431) {
    Connexion c(s.port());
    c.envoyer("GET /sante HTTP/1.1\r\nHost: essai\r\nX-Long: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
    auto r = c.lireReponse(2000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 431);
    EXPECT_TRUE(c.fermeeParLePair(2000ms));
    EXPECT_TRUE(vivant());
}

TEST_F(Http, KeepAliveServesSeveralRequestsOnOneConnection) {
    Connexion c(s.port());
    for (int i = 0; i < 3; ++i) {
        c.envoyer(texteRequete("GET", "/sante", {}, {}, false));
        auto r = c.lireReponse(2000ms);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statut, 200);
        EXPECT_EQ(r->corps, "{\"etat\":\"ok\"}\n");
    }
    // HEAD: the length of the body, not the body.
    c.envoyer(texteRequete("HEAD", "/sante", {}, {}, false));
    auto t = c.lireReponse(2000ms, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->statut, 200);
    EXPECT_EQ(t->entete("content-length"), "14");
    c.envoyer(texteRequete("POST", "/etat", "{}", {}, false));
    auto p = c.lireReponse(2000ms);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->statut, 204);
    EXPECT_FALSE(p->aEntete("content-length"));
    EXPECT_EQ(c.lire(100ms), "") << "nothing after a 204";
}

TEST_F(Http, UncleanPathsAreRedirected) {
    struct Cas {
        const char* cible;
        const char* location;
    };
    for (Cas c : {Cas{"//sante?x=1", "/sante?x=1"}, Cas{"/\\evil.com/./", "/%5Cevil.com/"},
                  Cas{"/./\\evil?\\x=\xC3\xA9", "/%5Cevil?%5Cx=%C3%A9"}}) {
        auto r = essai::requete(s.port(), "GET", c.cible);
        ASSERT_TRUE(r) << c.cible;
        EXPECT_EQ(r->statut, 301) << c.cible;
        EXPECT_EQ(r->entete("location"), c.location);
    }
}

TEST_F(Http, AnExpectContinueClientGetsItsBodyRead) {
    Connexion c(s.port());
    std::string corps = R"({"machine":"patient"})";
    c.envoyer("POST /etat HTTP/1.1\r\nHost: essai\r\nExpect: 100-continue\r\nContent-Length: " +
              std::to_string(corps.size()) + "\r\n\r\n");
    EXPECT_EQ(c.lire(2000ms), "HTTP/1.1 100 Continue\r\n\r\n");
    c.envoyer(corps);
    auto r = c.lireReponse(2000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 204);
    EXPECT_EQ(machine(), "patient");
}

TEST_F(Http, ChunkedBodiesAreRead) {
    Connexion c(s.port());
    c.envoyer(
        "POST /etat HTTP/1.1\r\nHost: essai\r\nTransfer-Encoding: chunked\r\n\r\n"
        "8\r\n{\"machin\r\n9\r\ne\":\"morc\"\r\n1\r\n}\r\n0\r\n\r\n");
    auto r = c.lireReponse(2000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 204);
    EXPECT_EQ(machine(), "morc");
}

TEST_F(Http, ABodyOverTheLimitIsRefusedAndTheConnectionClosed) {
    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat", R"({"machine":"avant"})")->statut, 204);
    std::string corps = R"({"machine":")" + std::string(1024 * 1024, 'x') + R"("})";
    Connexion c(s.port());
    c.envoyer(texteRequete("POST", "/etat", corps, {}, false));
    auto r = c.lireReponse(5000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 400);
    EXPECT_EQ(r->corps, "état illisible : corps de la requête de plus de 1048576 octets\n");
    EXPECT_TRUE(c.fermeeParLePair(3000ms));
    EXPECT_EQ(machine(), "avant");
}

TEST_F(Http, AFirstValueWithinTheLimitIsEnoughWhateverFollows) {
    std::string corps = R"({"machine":"court"})" + std::string(1100 * 1024, ' ');
    Connexion c(s.port());
    c.envoyer(texteRequete("POST", "/etat", corps, {}, false));
    auto r = c.lireReponse(5000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 204);
    EXPECT_TRUE(c.fermeeParLePair(3000ms)) << "the rest of the body was not read";
    EXPECT_EQ(machine(), "court");
}

TEST_F(Http, AClientThatLeavesMidBodyLeavesNothingBroken) {
    {
        Connexion c(s.port());
        c.envoyer("POST /etat HTTP/1.1\r\nHost: essai\r\nContent-Length: 1000\r\n\r\n{\"machine\":");
    }
    {
        Connexion c(s.port());
        c.envoyer("GET /sa");
    }
    EXPECT_TRUE(vivant());
    EXPECT_EQ(machine(), "");
}

TEST_F(Http, ManyConcurrentPushesLeaveOneWholeState) {
    std::vector<std::thread> fils;
    for (int i = 0; i < 8; ++i) {
        fils.emplace_back([&, i] {
            for (int k = 0; k < 25; ++k) {
                std::string fenetres;
                for (int n = 0; n <= i; ++n) {
                    fenetres += (n ? "," : "") + std::string(R"({"projet":"p)") + std::to_string(i) + R"("})";
                }
                essai::requete(s.port(), "POST", "/etat",
                               R"({"machine":"m)" + std::to_string(i) + R"(","fenetres":[)" + fenetres + "]}");
            }
        });
    }
    for (auto& f : fils) f.join();
    auto r = essai::requete(s.port(), "GET", "/api/vue");
    ASSERT_TRUE(r);
    std::string m = machine();
    ASSERT_EQ(m.size(), 2u);
    int i = m[1] - '0';
    std::size_t n = 0;
    for (auto p = r->corps.find(R"("projet":"p)"); p != std::string::npos; p = r->corps.find(R"("projet":"p)", p + 1)) {
        EXPECT_EQ(r->corps[p + 11] - '0', i);
        ++n;
    }
    EXPECT_EQ(n, static_cast<std::size_t>(i + 1));
}

}  // namespace
