// Presses: POST /touche, the "appui" line, the machine's reports and every
// deadline, as the view shows them.

#include <gtest/gtest.h>

#include <thread>

#include "attente.hpp"
#include "client_http.hpp"
#include "machine_essai.hpp"
#include "serveur_essai.hpp"

namespace {

using essai::attendre;
using namespace std::chrono;
using namespace std::chrono_literals;
using essai::MachineEssai;
using nlohmann::json;

// Only Bonjour is changed here. The other deadlines stay those of essai::dureesCourtes, and the
// tests below rely on two of them: Application at 400 ms and Marge at 200 ms.
tabloire::machines::Durees courtes() {
    tabloire::machines::Durees d = essai::dureesCourtes();
    d.Bonjour = 1s;
    return d;
}

// Starts a server that declares two machines. "atelier" is connected with a plain key and a
// command key, while "loin" is declared but left unconnected. Tests press over HTTP, answer as the
// machine through m, and watch the outcome in the registry's view.
class Appuis : public testing::Test {
protected:
    // Called from SetUp, not from a constructor, so a derived fixture's override takes effect
    // before the server gets its deadlines.
    virtual tabloire::machines::Durees durees() const {
        tabloire::machines::Durees d = courtes();
        d.montreFait = 300ms;
        d.montreEchec = 400ms;
        return d;
    }
    void SetUp() override {
        const tabloire::machines::Durees d = durees();
        s.brancherMachines({{"atelier", "secret"}, {"loin", "l"}}, d);
        s.demarrer();
        port = s.portMachines();
        m = std::make_unique<MachineEssai>(port);
        ASSERT_EQ((*m->bonjour("atelier", "secret"))["type"], "bienvenue");
        json app = essai::touche("cafe", "Café");
        json cmd = essai::touche("sauvegarde", "Sauvegarde", "commande");
        cmd["delai"] = 1;
        // Taken before the keys are sent, so the wake-up they cause cannot be missed. Without the
        // wait below, a press could arrive before the keys are known and get 400 instead of 202.
        auto avant = s.reveils();
        m->envoyer(json{{"type", "touches"}, {"touches", {app, cmd}}});
        ASSERT_TRUE(attendre([&] { return s.reveils() > avant; }));
    }
    std::optional<essai::Reponse> appuyer(const std::string& machine, const std::string& touche) {
        return essai::requete(s.port(), "POST", "/touche", json{{"machine", machine}, {"touche", touche}}.dump(), essai::enteteJSON);
    }
    // The press the machine receives.
    std::uint64_t recevoirAppui(const std::string& touche) {
        // A function that returns a value cannot use ASSERT, so a missing message is recorded as a
        // failure and 0 is returned before the optional is read.
        auto a = m->messageUtile();
        EXPECT_TRUE(a);
        if (!a) return 0;
        EXPECT_EQ((*a)["type"], "appui");
        EXPECT_EQ((*a)["touche"], touche);
        return (*a)["numero"];
    }
    void rendreCompte(std::uint64_t n, const std::string& issue, const std::string& detail = {}) {
        json c{{"type", "compte_rendu"}, {"numero", n}, {"issue", issue}};
        if (!detail.empty()) c["detail"] = detail;
        m->envoyer(c);
    }
    // Returns a copy of the key as the view shows it at this instant. If "atelier" has no such
    // key, the result is a default Touche, not a failure.
    tabloire::machines::Touche touche(const std::string& id) {
        for (auto& mac : s.app().machines()->Vue()) {
            if (mac.Nom != "atelier" || !mac.Touches) continue;
            for (auto& t : *mac.Touches) {
                if (t.ID == id) return t;
            }
        }
        return {};
    }
    // Polls, because reports and deadlines are handled on the server's side some time after the
    // test has acted.
    bool retour(const std::string& id, const std::string& etape, milliseconds delai = 2000ms) {
        return attendre([&] { return touche(id).Retour == etape; }, delai);
    }

    // Declared before m, so it is destroyed after it: the machine's connection goes away while the
    // server still exists.
    essai::ServeurEssai s;
    unsigned short port = 0;
    std::unique_ptr<MachineEssai> m;
};

TEST_F(Appuis, StatusesOfPostTouche) {
    struct Cas {
        std::vector<std::pair<std::string, std::string>> entetes;
        std::string corps;
        int statut;
        std::string texte;
    };
    // The media type is judged before the body: a missing header, another type or a parameter
    // without a value gives 415 even when the JSON is good. After that come the size and the JSON,
    // then the lookup of the key. An empty object passes the decoding and fails only in the
    // lookup, with both names empty.
    std::vector<Cas> table{
        {{{"Content-Type", "text/plain"}}, R"({"machine":"atelier","touche":"cafe"})", 415, "application/json attendu\n"},
        {{}, R"({"machine":"atelier","touche":"cafe"})", 415, "application/json attendu\n"},
        {{{"Content-Type", "application/json; charset"}}, "{}", 415, "application/json attendu\n"},
        {essai::enteteJSON, "", 400, "demande illisible : fin inattendue du JSON\n"},
        {essai::enteteJSON, R"({"machine":3})", 400, "demande illisible : machine : un texte attendu, pas le nombre 3\n"},
        {essai::enteteJSON, "{}", 400, "touche inconnue :  / \n"},
        {essai::enteteJSON, R"({"machine":"atelier","touche":"the"})", 400, "touche inconnue : atelier / the\n"},
        {essai::enteteJSON, R"({"machine":"personne","touche":"cafe"})", 400, "touche inconnue : personne / cafe\n"},
        {essai::enteteJSON, R"({"machine":"atelier","touche":")" + std::string(5000, 'x') + "\"}", 400,
         "demande illisible : corps de la requête de plus de 4096 octets\n"},
    };
    for (const auto& c : table) {
        auto r = essai::requete(s.port(), "POST", "/touche", c.corps, c.entetes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statut, c.statut) << c.corps.substr(0, 60);
        EXPECT_EQ(r->corps, c.texte);
    }
    // None of these took a number: the first accepted press is number 1.
    auto r = essai::requete(s.port(), "POST", "/touche", R"({"MACHINE":"atelier","Touche":"cafe"} suite)",
                            {{"Content-Type", "Application/JSON; charset=utf-8"}});
    // Accepted despite member names in other capitals, text after the JSON value, and a media type
    // written in other capitals.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 202);
    EXPECT_EQ(r->corps, "");
    EXPECT_EQ(recevoirAppui("cafe"), 1u);
}

TEST_F(Appuis, AnAwayMachineAnswers409) {
    // Declared, refused once, never connected: known but away.
    MachineEssai loin(port);
    loin.bonjour("loin", "faux");
    // The refused hello runs beside the test, so wait until the view lists "loin" next to
    // "atelier".
    ASSERT_TRUE(attendre([&] { return s.app().machines()->Vue().size() == 2; }));
    auto r = appuyer("loin", "x");
    // The lookup of the key comes before the check of the connection: "loin" has announced no
    // keys, so the answer is 400 and not 409.
    EXPECT_EQ(r->statut, 400) << "a machine without that key";
    m->fermer();
    // The server notices the close on its own time. Pressing before this line is logged could
    // still find the machine connected.
    ASSERT_TRUE(s.attendreLigne("machines : \"atelier\" déconnectée"));
    r = appuyer("atelier", "cafe");
    ASSERT_TRUE(r);
    // The keys of "atelier" outlive its connection, so the press passes the lookup and is stopped
    // only by the absence.
    EXPECT_EQ(r->statut, 409);
    EXPECT_EQ(r->corps, "machine injoignable : atelier\n");
}

TEST_F(Appuis, DoneThenNoLongerShown) {
    ASSERT_EQ(appuyer("atelier", "cafe")->statut, 202);
    auto n = recevoirAppui("cafe");
    // No polling needed: the press is already shown as "depose" by the time the machine has
    // received it.
    EXPECT_EQ(touche("cafe").Retour, "depose");
    rendreCompte(n, "pris");
    ASSERT_TRUE(retour("cafe", "pris"));
    rendreCompte(n, "fait", std::string(250, 'f'));
    ASSERT_TRUE(retour("cafe", "fait"));
    // A detail that is too long is cut to 200 characters, the ellipsis included: 250 letters
    // become 199 and "…".
    EXPECT_EQ(touche("cafe").RetourDetail, std::string(199, 'f') + "…");
    auto avant = s.reveils();
    // Shown 300 ms here; one more wake-up when it stops showing.
    EXPECT_TRUE(retour("cafe", "", 1000ms));
    EXPECT_TRUE(attendre([&] { return s.reveils() > avant; }));
    // A report for a finished press changes nothing.
    rendreCompte(n, "echoue", "trop tard");
    // An absence of change cannot be waited for, so a fixed pause gives the late report time to
    // arrive.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(touche("cafe").Retour, "");
}

TEST_F(Appuis, NoNewsAfterPris) {
    ASSERT_EQ(appuyer("atelier", "cafe")->statut, 202);
    // The number is dropped, since this test sends no report. The call still checks that the press
    // reached the machine.
    recevoirAppui("cafe");
    // Never taken in hand: "sans-nouvelles" after Pris, without detail.
    ASSERT_TRUE(retour("cafe", "sans-nouvelles", 1500ms));
    EXPECT_EQ(touche("cafe").RetourDetail, "");
    EXPECT_TRUE(retour("cafe", "", 1500ms)) << "shown for montreEchec only";
}

TEST_F(Appuis, NoNewsAfterTheApplicationDeadline) {
    ASSERT_EQ(appuyer("atelier", "cafe")->statut, 202);
    auto n = recevoirAppui("cafe");
    rendreCompte(n, "pris");
    ASSERT_TRUE(retour("cafe", "pris"));
    auto debut = steady_clock::now();
    ASSERT_TRUE(retour("cafe", "sans-nouvelles", 2000ms));
    // The clock starts when the test sees "pris", which may be a little after the server began its
    // 400 ms. The bound of 300 ms leaves 100 ms for that lag.
    EXPECT_GE(steady_clock::now() - debut, 300ms) << "Application is 400 ms";
}

TEST_F(Appuis, ACommandKeyWaitsItsDelayPlusTheMargin) {
    ASSERT_EQ(appuyer("atelier", "sauvegarde")->statut, 202);
    auto n = recevoirAppui("sauvegarde");
    rendreCompte(n, "pris");
    ASSERT_TRUE(retour("sauvegarde", "pris"));
    // Delai 1 s + Marge 200 ms: still "pris" well after Application (400 ms).
    std::this_thread::sleep_for(800ms);
    // Read about 800 ms after "pris", when a plain key would have ended at 400 ms. This key's own
    // deadline is 1000 + 200 = 1200 ms, so it expires during the wait below.
    EXPECT_EQ(touche("sauvegarde").Retour, "pris");
    EXPECT_TRUE(retour("sauvegarde", "sans-nouvelles", 2000ms));
}

TEST_F(Appuis, FailedWithItsDetail) {
    ASSERT_EQ(appuyer("atelier", "cafe")->statut, 202);
    auto n = recevoirAppui("cafe");
    rendreCompte(n, "echoue", "plus de café");
    // "echoue" is accepted straight from "depose": a press need not pass through "pris" before it
    // ends.
    ASSERT_TRUE(retour("cafe", "echoue"));
    EXPECT_EQ(touche("cafe").RetourDetail, "plus de café");
}

TEST_F(Appuis, AnUnknownOutcomeIsLoggedAndChangesNothing) {
    ASSERT_EQ(appuyer("atelier", "cafe")->statut, 202);
    auto n = recevoirAppui("cafe");
    rendreCompte(n, "bof");
    // Waiting for the log line proves the report has been handled, so the state read next is the
    // one it left behind.
    EXPECT_TRUE(s.attendreLigne("machines : \"atelier\" : compte rendu " + std::to_string(n) +
                                " d'issue \"bof\" inconnue"));
    EXPECT_EQ(touche("cafe").Retour, "depose");
}

// Room between the two presses' deadlines, on a loaded machine too.
class AppuisAuLarge : public Appuis {
protected:
    tabloire::machines::Durees durees() const override {
        tabloire::machines::Durees d = Appuis::durees();
        d.Pris = 1200ms;
        return d;
    }
};

TEST_F(AppuisAuLarge, ANewPressReplacesTheOldOneAndItsTimers) {
    ASSERT_EQ(appuyer("atelier", "cafe")->statut, 202);
    auto premier = recevoirAppui("cafe");
    // With the first press at 0 and the second at 600 ms, the Pris deadlines fall at 1200 and 1800
    // ms. The check after the next pause comes at about 1400 ms, between the two.
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(appuyer("atelier", "cafe")->statut, 202);
    auto second = recevoirAppui("cafe");
    EXPECT_EQ(second, premier + 1);
    // Carries the number of the replaced press, so it must not finish the one now shown for the
    // same key.
    rendreCompte(premier, "fait");
    // The first press's Pris deadline (1.2 s after it) passes now: nothing;
    // the second's is 0.4 s further.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(touche("cafe").Retour, "depose");
    rendreCompte(second, "pris");
    EXPECT_TRUE(retour("cafe", "pris"));
}

TEST_F(Appuis, ADisconnectionEndsTheUnfinishedPresses) {
    ASSERT_EQ(appuyer("atelier", "cafe")->statut, 202);
    auto n = recevoirAppui("cafe");
    rendreCompte(n, "pris");
    ASSERT_TRUE(retour("cafe", "pris"));
    m->fermer();
    ASSERT_TRUE(retour("cafe", "sans-nouvelles"));
    // This detail tells the disconnection from an expired deadline, which also gives
    // "sans-nouvelles" but leaves the detail empty.
    EXPECT_EQ(touche("cafe").RetourDetail, "machine injoignable");
}

TEST_F(Appuis, ReportsOfAReplacedConnectionAreIgnored) {
    ASSERT_EQ(appuyer("atelier", "cafe")->statut, 202);
    auto n = recevoirAppui("cafe");
    auto nouvelle = std::make_unique<MachineEssai>(port);
    // A second hello with the same name and secret is welcomed and takes the place of the first
    // connection, which m still holds.
    ASSERT_EQ((*nouvelle->bonjour("atelier", "secret"))["type"], "bienvenue");
    rendreCompte(n, "fait");  // on the old, closed connection
    nouvelle->envoyer(json{{"type", "compte_rendu"}, {"numero", n}, {"issue", "pris"}});
    // If the old connection's "fait" had counted, the press would be finished and the later "pris"
    // would change nothing, so this wait would fail.
    EXPECT_TRUE(retour("cafe", "pris")) << "the press is followed on the current connection";
}

TEST(AppuisSansMachine, TheChecksComeInTheirOrder) {
    // (403 for a remote peer: see the network namespace test.)
    essai::ServeurEssai distant;
    // Started without brancherMachines, so there is no registry at all.
    distant.demarrer();
    auto r = essai::requete(distant.port(), "POST", "/touche", "{}", essai::enteteJSON);
    ASSERT_TRUE(r);
    // The same "{}" gives 400 when machines are declared, so the missing registry is reported
    // before the key is looked up.
    EXPECT_EQ(r->statut, 503) << "a local request to a server without machines";
    EXPECT_EQ(r->corps, "aucune machine déclarée\n");
    r = essai::requete(distant.port(), "POST", "/touche", "{}", {{"Content-Type", "text/html"}});
    EXPECT_EQ(r->statut, 415) << "the media type comes before the registry";
}

}  // namespace
