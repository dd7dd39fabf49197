#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>

#include "attente.hpp"
#include "client_http.hpp"
#include "etat/routes.hpp"
#include "serveur_essai.hpp"

namespace {

using namespace std::chrono_literals;
using essai::Connexion;
using essai::texteRequete;

class Http : public testing::Test {
protected:
    void SetUp() override { s.demarrer(); }
    // Cuts the name out of the view's text: 11 is the length of "machine":" with its quotes, and
    // the name ends at the next quote, so it must hold no escaped quote. "?" means that the view
    // or the member was not found, which keeps it apart from the empty name of a server that has
    // received no state.
    std::string machine() {
        auto r = essai::requete(s.port(), "GET", "/api/vue");
        if (!r) return "?";
        auto debut = r->corps.find(R"("machine":")");
        if (debut == std::string::npos) return "?";
        debut += 11;
        return r->corps.substr(debut, r->corps.find('"', debut) - debut);
    }
    // Uses a new connection, so it still answers when the test's own connection has been closed.
    bool vivant() {
        auto r = essai::requete(s.port(), "GET", "/sante");
        return r && r->statut == 200;
    }
    essai::ServeurEssai s;
};

TEST_F(Http, MalformedRequestsGet400AndAClosedConnection) {
    // In order: no request line, a header without a colon, an unknown protocol name and a length
    // that is not a number.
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

// The whole header is bounded as it arrives, in bytes and in fields: past
// either it is refused with 431, its blank line come or not, and the
// connection closes. Within both it is served, and what follows it on the
// connection (the next request) is kept.
TEST_F(Http, AHeaderPastItsBoundsGets431WholeOrStillArriving) {
    using tabloire::plateforme::limiteChamps;
    using tabloire::plateforme::limiteEntetes;
    struct Cas {
        const char* nom;
        std::string octets;
    };
    for (const Cas& c : {
             Cas{"one long field", "GET /sante HTTP/1.1\r\nHost: essai\r\nX-Long: " + std::string(70 * 1024, 'a') + "\r\n\r\n"},
             Cas{"one byte past the limit", essai::enteteDe(limiteChamps, limiteEntetes + 1)},
             Cas{"the limit without its blank line", essai::enteteDe(limiteChamps, limiteEntetes, false)},
             Cas{"261,081 bytes of short fields", essai::enteteDe(32631, 261081)},
             Cas{"short fields still arriving", essai::enteteDe(4000, 32 * 1024, false)},
             Cas{"one field too many", essai::enteteDe(limiteChamps + 1, 2000)},
             Cas{"one field too many, still arriving", essai::enteteDe(limiteChamps + 1, 2000, false)},
         }) {
        Connexion k(s.port());
        k.envoyer(c.octets);
        auto r = k.lireReponse(2000ms);
        ASSERT_TRUE(r) << c.nom;
        EXPECT_EQ(r->statut, 431) << c.nom;
        EXPECT_TRUE(k.fermeeParLePair(3000ms)) << c.nom;
    }
    Connexion k(s.port());
    k.envoyer(essai::enteteDe(limiteChamps, limiteEntetes) + texteRequete("GET", "/sante"));
    for (int i = 0; i < 2; ++i) {
        auto r = k.lireReponse(2000ms);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->statut, 200) << i;
    }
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
    // The true goes with HEAD: the answer announces 14 bytes, the JSON's 13 and its newline, but
    // none follow, and a reader expecting them would wait in vain.
    auto t = c.lireReponse(2000ms, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->statut, 200);
    EXPECT_EQ(t->entete("content-length"), "14");
    c.envoyer(texteRequete("POST", "/etat", "{}", {}, false));
    auto p = c.lireReponse(2000ms);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->statut, 204);
    EXPECT_FALSE(p->aEntete("content-length"));
    // Stray bytes here would be taken for the start of the next answer on this connection.
    EXPECT_EQ(c.lire(100ms), "") << "nothing after a 204";
}

TEST_F(Http, UncleanPathsAreRedirected) {
    struct Cas {
        const char* cible;
        const char* location;
    };
    // Doubled slashes are merged and "." segments dropped, while the query is kept. A backslash
    // becomes %5C because browsers read it as a slash, and a Location of /\evil.com would then
    // name another host. The raw bytes C3 A9 come out as %C3%A9.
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
    // The body is held back until this interim answer arrives; a server that waited for the body
    // without sending it would leave both sides waiting.
    EXPECT_EQ(c.lire(2000ms), "HTTP/1.1 100 Continue\r\n\r\n");
    c.envoyer(corps);
    auto r = c.lireReponse(2000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 204);
    EXPECT_EQ(machine(), "patient");
}

TEST_F(Http, ChunkedBodiesAreRead) {
    Connexion c(s.port());
    // The chunks of 8, 9 and 1 bytes cut the key "machine" in two, so the JSON can be read only
    // once they are joined.
    c.envoyer(
        "POST /etat HTTP/1.1\r\nHost: essai\r\nTransfer-Encoding: chunked\r\n\r\n"
        "8\r\n{\"machin\r\n9\r\ne\":\"morc\"\r\n1\r\n}\r\n0\r\n\r\n");
    auto r = c.lireReponse(2000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 204);
    EXPECT_EQ(machine(), "morc");
}

TEST_F(Http, ABodyOverTheLimitIsRefusedAndTheConnectionClosed) {
    // A known state comes first, so that the last check can show that the refused body replaced
    // nothing.
    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat", R"({"machine":"avant"})")->statut, 204);
    // The JSON around the name adds 14 bytes to 1048576, so the value is still unfinished when the
    // limit is reached.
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

// Read a chunk at a time, a body of exactly the limit is whole, not past it.
TEST_F(Http, APushOfTheLargestSizeIsTaken) {
    std::string corps = R"({"machine":"entiere"})";
    corps.resize(tabloire::limiteEtat, ' ');
    Connexion c(s.port());
    c.envoyer(texteRequete("POST", "/etat", corps, {}, false));
    auto r = c.lireReponse(5000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 204);
    EXPECT_EQ(machine(), "entiere");
}

TEST_F(Http, AFirstValueWithinTheLimitIsEnoughWhateverFollows) {
    // The whole body is over the limit here too, but its JSON value ends after 19 bytes and only
    // spaces follow. The declared length alone is therefore no ground for refusal. The connection
    // cannot be reused, since the unread spaces would be parsed as the next request.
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
    // The empty name, not "?", shows that the view was read and that the half-sent state was not
    // stored.
    EXPECT_EQ(machine(), "");
}

TEST_F(Http, ManyConcurrentPushesLeaveOneWholeState) {
    std::vector<std::thread> fils;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value, as the loop changes it while the threads run.
        fils.emplace_back([&, i] {
            for (int k = 0; k < 25; ++k) {
                std::string fenetres;
                // Thread i sends i + 1 windows, all of project p<i>, under the machine name m<i>.
                // A state is whole only if the three agree: m3 must come with four windows, each
                // p3. A mix of two pushes would break the digit or the count.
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
    // One digit is enough, since i stays below 8.
    int i = m[1] - '0';
    std::size_t n = 0;
    for (auto p = r->corps.find(R"("projet":"p)"); p != std::string::npos; p = r->corps.find(R"("projet":"p)", p + 1)) {
        // 11 characters lead from the match to the digit after the p.
        EXPECT_EQ(r->corps[p + 11] - '0', i);
        ++n;
    }
    EXPECT_EQ(n, static_cast<std::size_t>(i + 1));
}

namespace delais {

using namespace std::chrono;

// A server whose deadlines are short.
struct ServeurPresse : essai::ServeurEssai {
    explicit ServeurPresse(tabloire::plateforme::DelaisHTTP delais) {
        parametres.durees.http = delais;
        parametres.durees.battementFlux = 100ms;
        demarrer();
    }
    explicit ServeurPresse(milliseconds entetes, milliseconds envoi = 10s)
        : ServeurPresse(tabloire::plateforme::DelaisHTTP{.entetes = entetes, .envoi = envoi}) {}
};

tabloire::plateforme::DelaisHTTP delaisDeDemande(milliseconds entiere, milliseconds silence) {
    return {.entetes = 10s, .demandeEntiere = entiere, .silenceDemande = silence, .envoi = 10s};
}

// How long the server takes to close a connection, read until it does;
// nothing when it keeps it open longer than `delai`.
std::optional<milliseconds> fermetureApres(Connexion& c, milliseconds delai) {
    auto t0 = steady_clock::now();
    if (!c.fermeeParLePair(delai)) return std::nullopt;
    return duration_cast<milliseconds>(steady_clock::now() - t0);
}

TEST(DelaisHttp, AConnectionThatSendsNoWholeHeaderIsClosedAfterTheDeadline) {
    ServeurPresse s(400ms);
    Connexion muette(s.port());
    Connexion partielle(s.port());
    partielle.envoyer("GET /sante HTTP/1.1\r\nHost: es");
    auto a = fermetureApres(muette, 3000ms);
    // This clock starts only after muette has closed, so the result may be close to zero; that is
    // why the lower bound is checked on a alone.
    auto b = fermetureApres(partielle, 3000ms);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // The margin of 100 ms under the deadline covers the time between the server's accept and the
    // start of the measure.
    EXPECT_GE(a->count(), 300);
    // Idle after an answer: the deadline runs again from there.
    Connexion repos(s.port());
    repos.envoyer(texteRequete("GET", "/sante", {}, {}, false));
    auto r = repos.lireReponse(2000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 200);
    auto t0 = steady_clock::now();
    EXPECT_TRUE(repos.fermeeParLePair(3000ms));
    EXPECT_GE(steady_clock::now() - t0, 300ms);
}

// Bytes that keep coming do not postpone it: the deadline is on the whole header.
TEST(DelaisHttp, AHeaderTrickledByteByByteIsClosedOnTime) {
    ServeurPresse s(500ms);
    Connexion c(s.port());
    std::string requete = texteRequete("GET", "/sante", {}, {}, false);
    auto t0 = steady_clock::now();
    bool fermee = false;
    // The last byte is never sent, so the header stays incomplete. Each round waits up to 50 ms
    // for a close, which also paces the bytes: about ten go out before the 500 ms deadline.
    for (std::size_t i = 0; i + 1 < requete.size() && steady_clock::now() - t0 < 3s; ++i) {
        if (!c.envoyer(requete.substr(i, 1))) break;
        if (c.fermeeParLePair(50ms)) {
            fermee = true;
            break;
        }
    }
    EXPECT_TRUE(fermee);
    EXPECT_GE(steady_clock::now() - t0, 450ms);
}

// The header's deadline is not a body's, and a stream has none.
TEST(DelaisHttp, StreamsAndSlowBodiesOutliveTheHeaderDeadline) {
    ServeurPresse s(300ms);
    essai::Flux flux(s.port());
    ASSERT_TRUE(flux.ouvert());

    std::string corps = R"({"machine":"lente"})";
    Connexion lente(s.port());
    // Keeps the request's headers and drops its body, so Content-Length still announces the bytes
    // sent one by one below.
    lente.envoyer(texteRequete("POST", "/etat", corps, {}, false).substr(
        0, texteRequete("POST", "/etat", corps, {}, false).size() - corps.size()));
    for (char octet : corps) {
        ASSERT_TRUE(lente.envoyer(std::string(1, octet)));
        std::this_thread::sleep_for(50ms);  // 1 s in all
    }
    auto r = lente.lireReponse(2000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 204);

    // The stream, open for more than three deadlines, still has its keep-alives and its event.
    bool evenement = false;
    // Keep-alives have piled up during the slow body, so blocks are skipped until the event that
    // the push caused.
    for (int i = 0; i < 50 && !evenement; ++i) {
        auto bloc = flux.suivant(1000ms);
        ASSERT_TRUE(bloc);
        evenement = *bloc == essai::evenementEtat;
    }
    EXPECT_TRUE(evenement);
}

// Once a request has begun, a silence ends it, far sooner than the header's
// deadline: nothing is answered. A connection that has sent nothing yet, idle
// between requests as a browser keeps it, has the header's deadline alone.
TEST(DelaisHttp, APartialHeaderThenSilenceIsClosedAtTheSilenceDeadline) {
    ServeurPresse s({.entetes = 2s, .silenceDemande = 300ms});
    Connexion muette(s.port());
    Connexion partielle(s.port());
    partielle.envoyer("GET /sante HTTP/1.1\r\nHost: es");
    std::string recu;
    bool fin = false;
    auto t0 = steady_clock::now();
    while (!fin && steady_clock::now() - t0 < 3s) recu += partielle.lire(100ms, &fin);
    auto apres = steady_clock::now() - t0;
    EXPECT_TRUE(fin);
    EXPECT_EQ(recu, "");
    EXPECT_GE(apres, 250ms);
    EXPECT_LT(apres, 1500ms);
    EXPECT_FALSE(muette.fermeeParLePair(500ms)) << "idle, not silent";
    EXPECT_TRUE(muette.fermeeParLePair(3000ms)) << "closed at the header's deadline";
}

// What came after a body cut at a deadline: the first line the client
// received, when it came, and the rest of what it received until the server
// closed the connection (which it does only once the handler has returned).
struct Coupure {
    std::optional<std::string> ligne;
    milliseconds apres{};
    std::string reste;
    bool fermee = false;
};
Coupure attendreCoupure(Connexion& c, steady_clock::time_point debut, const std::function<void()>& entreDeux = {}) {
    Coupure k;
    while (!k.ligne && steady_clock::now() - debut < 5s) {
        if (entreDeux) entreDeux();
        k.ligne = c.lireLigne(100ms);
    }
    k.apres = duration_cast<milliseconds>(steady_clock::now() - debut);
    while (!k.fermee && steady_clock::now() - debut < 10s) k.reste += c.lire(500ms, &k.fermee);
    return k;
}

// A body that stalls is cut at the silence deadline: the client is told 408,
// never what the handler would answer; the connection closes, the handler
// having returned; the state stays as it was, and the server serves others
// meanwhile.
TEST(DelaisHttp, ABodyThatStallsIsCutAtTheSilenceDeadline) {
    ServeurPresse s(delaisDeDemande(10s, 400ms));
    ASSERT_EQ(essai::requete(s.port(), "POST", "/etat", R"({"machine":"avant"})")->statut, 204);
    Connexion c(s.port());
    auto t0 = steady_clock::now();
    c.envoyer("POST /etat HTTP/1.1\r\nHost: essai\r\nContent-Length: 1000\r\n\r\n{\"machine\":\"coupee");
    EXPECT_EQ(essai::requete(s.port(), "GET", "/sante")->statut, 200);
    auto k = attendreCoupure(c, t0);
    EXPECT_EQ(k.ligne, "HTTP/1.1 408 Request Timeout\r");
    EXPECT_GE(k.apres, 400ms);
    EXPECT_LT(k.apres, 2000ms);
    EXPECT_TRUE(k.fermee);
    EXPECT_EQ(k.reste.find("HTTP/1.1"), std::string::npos) << k.reste;
    auto vue = essai::requete(s.port(), "GET", "/api/vue");
    ASSERT_TRUE(vue);
    EXPECT_NE(vue->corps.find(R"("machine":"avant")"), std::string::npos);
}

// A body that trickles, a byte every 100 ms, is never silent for its 400 ms;
// it is cut at the whole request's deadline, counted from its first byte.
TEST(DelaisHttp, ABodyThatTricklesIsCutAtTheWholeRequestsDeadline) {
    ServeurPresse s(delaisDeDemande(1500ms, 400ms));
    Connexion c(s.port());
    auto t0 = steady_clock::now();
    c.envoyer("POST /etat HTTP/1.1\r\nHost: essai\r\nContent-Length: 1000\r\n\r\n");
    auto k = attendreCoupure(c, t0, [&] { c.envoyer(" "); });
    EXPECT_EQ(k.ligne, "HTTP/1.1 408 Request Timeout\r");
    EXPECT_GE(k.apres, 1500ms);
    EXPECT_LT(k.apres, 3000ms);
    EXPECT_TRUE(k.fermee);
    EXPECT_EQ(essai::requete(s.port(), "GET", "/sante")->statut, 200);
}

// A client that asks for a large answer and does not read it is cut once the
// sending deadline passes: the answer it held is freed.
TEST(DelaisHttp, AClientThatDoesNotReadItsAnswerIsCut) {
    // With 10 s for headers, a cut within this test can come only from the 500 ms sending
    // deadline.
    ServeurPresse s(10s, 500ms);
    // The pushed body stays under the 1048576-byte limit; it is the view that grows, at six bytes
    // for each '<'.
    std::string grand = R"({"machine":")" + std::string(1000 * 1000, '<') + R"("})";  // a 6 MB view
    auto p = essai::requete(s.port(), "POST", "/etat", grand);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->statut, 204);
    Connexion c(s.port());
    // A small receive buffer keeps the client's kernel from taking in much of the answer, so the
    // server's send has to stall.
    int petit = 4096;
    ::setsockopt(c.descripteur(), SOL_SOCKET, SO_RCVBUF, &petit, sizeof petit);
    c.envoyer(texteRequete("GET", "/api/vue", {}, {}, false));
    // Three sending deadlines pass without a read.
    std::this_thread::sleep_for(1500ms);
    std::string recu;
    bool fin = false;
    auto t0 = steady_clock::now();
    while (!fin && steady_clock::now() - t0 < 5s) recu += c.lire(500ms, &fin);
    // What was already in transit can still be read; the end must come after it, well short of the
    // full 6 MB.
    EXPECT_TRUE(fin) << recu.size() << " bytes received";
    EXPECT_LT(recu.size(), 6 * 1000 * 1000u) << "the answer was cut before its end";
    EXPECT_TRUE(essai::requete(s.port(), "GET", "/sante"));
}

}  // namespace delais

// Past the bound on bodies being received, a new large body is refused at
// once with 503 and Retry-After, before any of it has been sent; small bodies
// always pass; once the body that held the bound has ended, a large one
// passes again.
TEST(ReceptionsHttp, PastTheBoundANewLargeBodyIsRefusedUntilTheOthersEnd) {
    essai::ServeurEssai s;
    s.parametres.limiteReceptions = 1536 * 1024;
    s.demarrer();
    // Charged 1 MiB; its "100 Continue" tells that it was admitted.
    Connexion tenante(s.port());
    tenante.envoyer("POST /etat HTTP/1.1\r\nHost: essai\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n");
    ASSERT_EQ(tenante.lire(2000ms), "HTTP/1.1 100 Continue\r\n\r\n");
    tenante.envoyer(R"({"machine":")");

    const std::string grand = R"({"machine":"grande"})" + std::string(600 * 1024, ' ');
    for (const std::string& tete :
         {"Content-Length: " + std::to_string(grand.size()), std::string("Transfer-Encoding: chunked")}) {
        Connexion c(s.port());
        c.envoyer("POST /etat HTTP/1.1\r\nHost: essai\r\n" + tete + "\r\n\r\n");
        auto r = c.lireReponse(2000ms);
        ASSERT_TRUE(r) << tete;
        EXPECT_EQ(r->statut, 503) << tete;
        EXPECT_EQ(r->entete("retry-after"), "2");
        EXPECT_EQ(r->corps, "503 Service Unavailable\n");
        EXPECT_TRUE(c.fermeeParLePair(3000ms)) << tete;
    }
    EXPECT_EQ(essai::requete(s.port(), "POST", "/etat", R"({"machine":"petite"})")->statut, 204);

    tenante.fermer();
    EXPECT_TRUE(essai::attendre([&] {
        auto r = essai::requete(s.port(), "POST", "/etat", grand);
        return r && r->statut == 204;
    }));
    auto vue = essai::requete(s.port(), "GET", "/api/vue");
    ASSERT_TRUE(vue);
    EXPECT_NE(vue->corps.find(R"("machine":"grande")"), std::string::npos);
}

}  // namespace
