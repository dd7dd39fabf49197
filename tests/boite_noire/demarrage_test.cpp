// The real executable, started with chosen environments: its start-up lines,
// its exit status, its routes.

#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "application/empreinte_binaire.hpp"
#include "client_http.hpp"
#include "machine_essai.hpp"
#include "processus.hpp"

namespace {

using namespace std::chrono_literals;
using essai::Processus;
using Env = std::map<std::string, std::optional<std::string>>;

// The stamp is 20 characters long: 10 for the date, a space, 8 for the time, a space. That is why
// the tests read a line's text from substr(20).
const std::regex horodatage(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The server on loopback, its HTTP port (port 0 unless the environment says
// otherwise) read back from its listening line by `pret`, its machines port
// too when one was asked for; no weather service.
struct Lance {
    unsigned short port = 0;
    std::string adresse;  // "127.0.0.1:<port>", once ready
    unsigned short portMachines = 0;  // when it opens one
    // Held by pointer because the process can only be built at the end of the constructor's body,
    // once the environment is complete.
    std::unique_ptr<Processus> p;

    explicit Lance(Env env = {}, const std::string& executable = essai::executableServeur(),
                   std::optional<unsigned> descripteurs = std::nullopt) {
        // count() looks at the key, not its value, so a caller that passes a variable as nullopt
        // keeps it that way and gets no default. Port 0 lets the system choose, so several servers
        // can run side by side.
        if (!env.count("ADRESSE")) env["ADRESSE"] = "127.0.0.1:0";
        // With an empty address the machines port stays closed, so a test that needs it must give
        // both ADRESSE_MACHINES and JETONS_MACHINES.
        if (!env.count("ADRESSE_MACHINES")) env["ADRESSE_MACHINES"] = "";
        // Loopback only: a weather service that refuses at once.
        for (const char* meteo : {"METEO_PREVISIONS", "METEO_GEOCODAGE"}) {
            if (!env.count(meteo)) env[meteo] = "http://127.0.0.1:1";
        }
        p = std::make_unique<Processus>(executable, env, descripteurs);
    }
    // Its lines but the weather's: its first fetch, begun at start-up, ends
    // at a moment of its own among the others.
    std::vector<std::string> lignes() const {
        auto toutes = p->lignes();
        // The size test comes first because substr(20) throws on a line shorter than the stamp.
        std::erase_if(
            toutes, [](const std::string& l) { return l.size() > 20 && std::string_view(l).substr(20).starts_with("météo : "); });
        return toutes;
    }
    // Waits for the start-up line, then for the port to answer.
    bool pret() {
        // Without a listening line there is no port to try, so the caller gets false and `port`
        // and `adresse` keep their initial values. Tests that expect the start to fail skip `pret`
        // and wait for the process to end.
        auto annonce = p->portEcoute();
        if (!annonce) return false;
        port = *annonce;
        adresse = "127.0.0.1:" + std::to_string(port);
        // (Logged before the HTTP port's line.)
        if (p->attendreLigne("machines : écoute sur ", 0ms)) portMachines = p->portEcoute(true).value_or(0);
        // A listening line does not prove that requests are served, hence the polling: up to 200
        // tries with 10 ms between them, so at least 2 s before giving up.
        for (int i = 0; i < 200; ++i) {
            if (auto r = essai::requete(port, "GET", "/sante", {}, {}, 500ms); r && r->statut == 200) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST(Demarrage, StartUpLines) {
    Lance l;
    ASSERT_TRUE(l.pret());
    auto lignes = l.lignes();
    // The lines are indexed below, so their number is asserted first. The machines line comes
    // before the HTTP one.
    ASSERT_GE(lignes.size(), 2u);
    for (const auto& ligne : lignes) EXPECT_TRUE(std::regex_search(ligne, horodatage)) << ligne;
    EXPECT_EQ(lignes[0].substr(20), "machines : aucune machine déclarée, port fermé");
    // The expected version is computed here from the executable's own file, so the test needs no
    // update when the program is rebuilt.
    std::string version = tabloire::empreinteFichier(essai::executableServeur());
    EXPECT_EQ(lignes[1].substr(20), "tabloire " + version + " écoute sur " + l.adresse);
    EXPECT_TRUE(std::regex_match(version, std::regex("^[0-9a-f]{12}$")));
}

TEST(Demarrage, TheFingerprintFollowsTheExecutablesBytes) {
    auto copie = std::filesystem::path(testing::TempDir()) / "tabloire-modifie";
    // The temporary directory may still hold the copy of an earlier run, hence the overwriting.
    std::filesystem::copy_file(essai::executableServeur(), copie, std::filesystem::copy_options::overwrite_existing);
    // One NUL byte after the end changes the file's bytes but not the program it loads. The
    // temporary stream closes at the end of this statement, before the copy is run: Linux refuses
    // to execute a file that is open for writing.
    std::ofstream(copie, std::ios::app | std::ios::binary) << '\0';
    std::filesystem::permissions(copie, std::filesystem::perms::owner_all);
    Lance original;
    Lance modifie({}, copie.string());
    ASSERT_TRUE(original.pret());
    ASSERT_TRUE(modifie.pret());
    auto version = [](Lance& l) {
        auto ligne = l.p->attendreLigne(" écoute sur ");
        // The version starts at 29, after the 20 characters of the stamp and the 9 of "tabloire ",
        // and has 12 digits. If neither server logged its line, both results are empty and the
        // EXPECT_NE below fails.
        return ligne ? ligne->substr(29, 12) : std::string();
    };
    EXPECT_NE(version(original), version(modifie));
    EXPECT_EQ(version(modifie), tabloire::empreinteFichier(copie.string()));
}

TEST(Demarrage, TheOffsetVariable) {
    // A value that is not a whole number does not stop the server: it starts, logs what it could
    // not read and keeps 0.
    Lance mauvais(Env{{"VISUALISEUR_DECALAGE_MS", "12.5"}});
    ASSERT_TRUE(mauvais.pret());
    auto ligne = mauvais.p->attendreLigne("VISUALISEUR_DECALAGE_MS");
    ASSERT_TRUE(ligne);
    EXPECT_TRUE(std::regex_match(*ligne, std::regex(R"(^.{20}VISUALISEUR_DECALAGE_MS illisible \(.*12\.5.*\) : 0 retenu$)")))
        << *ligne;
    Lance bon(Env{{"VISUALISEUR_DECALAGE_MS", "-120"}});
    ASSERT_TRUE(bon.pret());
    // An absence can only be watched for a while. The server already answers at this point, so 100
    // ms more is enough for a start-up line to show.
    EXPECT_FALSE(bon.p->attendreLigne("VISUALISEUR_DECALAGE_MS", 100ms));
}

TEST(Demarrage, MachineLines) {
    struct Cas {
        Env env;
        std::string ligne;
    };
    const std::string ecouteMachines = "machines : écoute sur 127.0.0.1:";
    // In turn: a token without an address, an address without tokens, a list of blank entries
    // (which counts as no machine), an entry without "=", and a valid entry with blanks around its
    // "=". Only the last opens the port, and in all five the HTTP server must still start.
    for (const Cas& c : {
             Cas{{{"ADRESSE_MACHINES", ""}, {"JETONS_MACHINES", "atelier=abc"}},
                 "machines : aucune machine déclarée, port fermé"},
             Cas{{{"ADRESSE_MACHINES", "127.0.0.1:0"}, {"JETONS_MACHINES", std::nullopt}},
                 "machines : aucune machine déclarée, port fermé"},
             Cas{{{"ADRESSE_MACHINES", "127.0.0.1:0"}, {"JETONS_MACHINES", " ; ;"}},
                 "machines : aucune machine déclarée, port fermé"},
             Cas{{{"ADRESSE_MACHINES", "127.0.0.1:0"}, {"JETONS_MACHINES", "atelier"}},
                 "machines : port fermé — JETONS_MACHINES : entrée 1 sans « = »"},
             Cas{{{"ADRESSE_MACHINES", "127.0.0.1:0"}, {"JETONS_MACHINES", "atelier = abc"}}, ecouteMachines},
         }) {
        Lance l(c.env);
        ASSERT_TRUE(l.pret()) << c.ligne;
        auto lignes = l.lignes();
        ASSERT_GE(lignes.size(), 2u);
        // For the open port, the expected text is only a prefix, since the port number is not
        // known before the run. It is completed below with the port that `pret` read.
        if (c.ligne == ecouteMachines) {
            // The port the system chose, which answers.
            ASSERT_NE(l.portMachines, 0) << lignes[0];
            EXPECT_EQ(lignes[0].substr(20), ecouteMachines + std::to_string(l.portMachines));
            EXPECT_TRUE(essai::MachineEssai(l.portMachines).connectee());
        } else {
            EXPECT_EQ(lignes[0].substr(20), c.ligne);
        }
    }
}

TEST(Demarrage, AMachinePortInUseLeavesTheServerRunning) {
    // The second server gets its own HTTP port from the constructor's default, so only its
    // machines port collides. That failure is logged and the server goes on, whereas a busy HTTP
    // address ends the process, as the next test shows.
    Lance premier(Env{{"ADRESSE_MACHINES", "127.0.0.1:0"}, {"JETONS_MACHINES", "a=b"}});
    ASSERT_TRUE(premier.pret());
    // The HTTP port of the first server is surely in use.
    Lance second(Env{{"ADRESSE_MACHINES", premier.adresse}, {"JETONS_MACHINES", "a=b"}});
    ASSERT_TRUE(second.pret());
    auto ligne = second.p->attendreLigne("machines :");
    ASSERT_TRUE(ligne);
    EXPECT_EQ(ligne->substr(20), "machines : port fermé — écoute tcp " + premier.adresse + " : bind : adresse déjà utilisée");
}

TEST(Demarrage, AnAddressInUseEndsTheProcessWithStatusOne) {
    Lance premier;
    ASSERT_TRUE(premier.pret());
    Lance second(Env{{"ADRESSE", premier.adresse}});
    // `pret` is not called on the second server, as it would poll a port that never opens. The
    // wait for its end also ensures that its lines are complete before they are read.
    EXPECT_EQ(second.p->attendreFin(5000ms), std::optional<int>(1));
    auto lignes = second.lignes();
    // (The first weather fetch, begun at start-up, may log beside it.)
    const std::string attendue = "écoute tcp " + premier.adresse + " : bind : adresse déjà utilisée";
    // The line is looked for at any position, and substr(20) relies on each logged line carrying
    // its stamp.
    EXPECT_TRUE(std::any_of(lignes.begin(), lignes.end(), [&](const std::string& l) { return l.substr(20) == attendue; }))
        << testing::PrintToString(lignes);
    EXPECT_EQ(essai::requete(premier.port, "GET", "/sante")->statut, 200) << "the first one is unaffected";
}

TEST(Demarrage, AMalformedAddressEndsTheProcessWithStatusOne) {
    // The first has no port, the second a port above 65535, the third an IPv6 address without its
    // brackets. The last is well formed but belongs to a range reserved for documentation, so no
    // local interface has it and binding fails.
    for (const char* adresse : {"abc", "127.0.0.1:99999", "::1:80", "192.0.2.1:8099"}) {
        Lance l(Env{{"ADRESSE", adresse}});
        EXPECT_EQ(l.p->attendreFin(5000ms), std::optional<int>(1)) << adresse;
        auto lignes = l.lignes();
        ASSERT_GE(lignes.size(), 3u) << adresse;
        // The listening line is logged before the address is tried, so it appears even here, with
        // the address as it was given. The version is taken from the line itself: this checks the
        // line's shape, not the fingerprint. The reason for the failure comes on the next line.
        EXPECT_EQ(lignes[1].substr(20), std::string("tabloire ") + lignes[1].substr(29, 12) + " écoute sur " + adresse);
        EXPECT_NE(lignes[2].find(adresse), std::string::npos) << lignes[2];
    }
}

// systemd stops the service with SIGTERM, a terminal with SIGINT: either
// ends the server in order, with a last line and status 0, its event streams
// and machine connections closed on the way.
struct SignalDArret {
    // Used twice: it is the name expected in the server's last line, and the suffix of the test's
    // name.
    const char* nom;
    int signal;
};

class ArretDuServeur : public testing::TestWithParam<SignalDArret> {};

TEST_P(ArretDuServeur, ASignalStopsTheServerInOrder) {
    Lance l(Env{{"ADRESSE_MACHINES", "127.0.0.1:0"}, {"JETONS_MACHINES", "atelier=s3cret"}});
    ASSERT_TRUE(l.pret());
    ASSERT_NE(l.portMachines, 0);
    // Both connections must be established before the signal is sent, or there would be nothing to
    // see closed. The welcome proves that the server has accepted the machine.
    essai::MachineEssai m(l.portMachines);
    auto accueil = m.bonjour("atelier", "s3cret");
    ASSERT_TRUE(accueil);
    ASSERT_EQ((*accueil)["type"], "bienvenue");
    essai::Flux f(l.port);
    ASSERT_TRUE(f.ouvert());

    // A result of 0 only says that the signal was sent. The end of the process is awaited on the
    // next line.
    ASSERT_EQ(::kill(l.p->pid(), GetParam().signal), 0);
    EXPECT_EQ(l.p->attendreFin(5000ms), std::optional<int>(0));
    const auto lignes = l.lignes();
    ASSERT_FALSE(lignes.empty());
    EXPECT_EQ(lignes.back().substr(20), std::string("tabloire : arrêté (") + GetParam().nom + ")");
    EXPECT_TRUE(f.fermeParLeServeur(2000ms)) << "the stream is ended";
    EXPECT_TRUE(m.fermeeParLEcran(2000ms)) << "the machine's connection is closed";
}

// The last argument names each case after its signal, as in
// Signaux/ArretDuServeur.ASignalStopsTheServerInOrder/SIGTERM, instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Signaux, ArretDuServeur, testing::Values(SignalDArret{"SIGTERM", SIGTERM}, SignalDArret{"SIGINT", SIGINT}),
                         [](const testing::TestParamInfo<SignalDArret>& i) { return std::string(i.param.nom); });

// One server serves the whole suite, which saves a start per test. What a test pushes therefore
// stays visible to those that run after it, so none may count on an empty state.
class Routes : public testing::Test {
protected:
    static void SetUpTestSuite() {
        serveur_ = new Lance();
        ASSERT_TRUE(serveur_->pret());
    }
    static void TearDownTestSuite() {
        delete serveur_;
        serveur_ = nullptr;
    }
    static unsigned short port() { return serveur_->port; }
    static Lance* serveur_;
};
Lance* Routes::serveur_ = nullptr;

TEST_F(Routes, Health) {
    auto r = essai::requete(port(), "GET", "/sante");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 200);
    EXPECT_EQ(r->entete("content-type"), "application/json");
    EXPECT_EQ(r->corps, "{\"etat\":\"ok\"}\n");
}

TEST_F(Routes, RouterAnswers) {
    struct Cas {
        const char* methode;
        const char* chemin;
        int statut;
        const char* corps;
        const char* allow;
    };
    for (Cas c : {Cas{"GET", "/inconnu", 404, "404 page not found\n", nullptr},
                  Cas{"GET", "/index.html", 404, "404 page not found\n", nullptr},
                  Cas{"POST", "/sante", 405, "Method Not Allowed\n", "GET, HEAD"},
                  // "GET /" takes every path for GET: the other methods of a
                  // path are then the methods its patterns allow.
                  Cas{"DELETE", "/etat", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
                  Cas{"POST", "/inconnu", 405, "Method Not Allowed\n", "GET, HEAD"},
                  Cas{"POST", "/api/vue", 405, "Method Not Allowed\n", "GET, HEAD"}}) {
        auto r = essai::requete(port(), c.methode, c.chemin);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statut, c.statut) << c.methode << " " << c.chemin;
        EXPECT_EQ(r->corps, c.corps);
        if (c.allow) {
            EXPECT_EQ(r->entete("allow"), c.allow);
        }
    }
}

TEST_F(Routes, APushWakesTheStreamAndShowsInTheView) {
    // The stream is opened before the push, so that the event cannot be sent while nobody listens.
    essai::Flux f(port());
    ASSERT_TRUE(f.ouvert());
    auto r = essai::requete(port(), "POST", "/etat",
                            R"({"machine":"mac","fenetres":[{"projet":"tabloire","devant":true,"contexte":-1}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 204);
    EXPECT_EQ(r->corps, "");
    // The view is read only after the event, when the new state must already be in place. No
    // polling is needed.
    EXPECT_EQ(f.suivant(2000ms), std::string(essai::evenementEtat));
    auto v = nlohmann::json::parse(essai::requete(port(), "GET", "/api/vue")->corps);
    EXPECT_EQ(v["etat"]["machine"], "mac");
    EXPECT_EQ(v["etat"]["fenetres"][0]["projet"], "tabloire");
    EXPECT_EQ(v["etat"]["fenetres"][0]["contexte"], -1);
    EXPECT_EQ(v["age_etat"], "à jour");
    EXPECT_EQ(v["etat_frais"], true);
}

TEST_F(Routes, AnUnreadablePushIsRefusedWithItsReason) {
    auto r = essai::requete(port(), "POST", "/etat", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 400);
    EXPECT_EQ(r->corps, "état illisible : fin inattendue du JSON\n");
}

}  // namespace

namespace {

TEST(Machines, AMachineConnectsDeclaresAndIsPressedThroughTheRealServer) {
    // Two machines are declared but only the first connects, and the view is expected to list it
    // at index 0.
    Lance l(Env{{"ADRESSE_MACHINES", "127.0.0.1:0"}, {"JETONS_MACHINES", "atelier=s3cret; poste=x"}});
    ASSERT_TRUE(l.pret());
    const unsigned short portMachines = l.portMachines;
    ASSERT_NE(portMachines, 0);
    essai::MachineEssai m(portMachines);
    auto r = m.bonjour("atelier", "s3cret");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["type"], "bienvenue");
    nlohmann::json cafe = essai::touche("cafe", "Café");
    cafe["icone"] = {{"png", essai::pngBase64(3)}};
    m.envoyer(nlohmann::json{{"type", "touches"}, {"touches", nlohmann::json::array({cafe})}});
    nlohmann::json v;
    // Nothing tells the machine that its keys were taken in, so the view is polled, for 200 tries
    // 10 ms apart, until `Touches` becomes an array. contains() is tested first because operator[]
    // would add the missing key to `v`.
    for (int i = 0; i < 200; ++i) {
        v = nlohmann::json::parse(essai::requete(l.port, "GET", "/api/vue")->corps);
        if (v.contains("machines") && v["machines"][0]["Touches"].is_array()) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(v.contains("machines"));
    EXPECT_EQ(v["machines"][0]["Nom"], "atelier");
    EXPECT_EQ(v["machines"][0]["Joignable"], true);
    // The view gives the icon's identifier, not its bytes: the image is fetched apart, under a
    // path built from it.
    std::string icone = v["machines"][0]["Touches"][0]["Icone"];
    EXPECT_EQ(essai::requete(l.port, "GET", "/icone/" + icone + ".png")->statut, 200);
    auto p = essai::requete(l.port, "POST", "/touche", R"({"machine":"atelier","touche":"cafe"})",
                            {{"Content-Type", "application/json"}});
    ASSERT_TRUE(p);
    // 202 only says that the press was accepted. Its delivery is checked on the machine's own
    // connection, just below.
    EXPECT_EQ(p->statut, 202);
    auto appui = m.messageUtile();
    ASSERT_TRUE(appui);
    // nlohmann::json sorts an object's keys, so the dump is in alphabetical order whatever order
    // the server wrote. The number is 1 because this is the first press.
    EXPECT_EQ(appui->dump(), R"({"numero":1,"touche":"cafe","type":"appui"})");
    m.fermer();
    EXPECT_TRUE(l.p->attendreLigne("machines : \"atelier\" déconnectée : connexion fermée par la machine"));
}

}  // namespace

namespace {

// Idle HTTP clients can take every descriptor the process has: each port
// then waits the shortage out, and both accept again once the clients leave.
TEST(Descripteurs, BothPortsAcceptAgainAfterAShortage) {
#ifdef TABLOIRE_SOUS_UBSAN
    // UBSan checks a new dynamic type by probing its memory through a pipe:
    // with no descriptor left, the probe fails, it reports "invalid vptr" on a
    // sound object and, with no recovery, stops the server. The shortage
    // itself is tested by the other builds.
    GTEST_SKIP() << "UBSan needs descriptors of its own";
#endif
    // The server may hold 64 descriptors, and the 100 clients below are more than it can accept.
    // The others still connect, because the kernel completes a connection in the backlog before
    // the server takes it.
    Lance l(Env{{"ADRESSE_MACHINES", "127.0.0.1:0"}, {"JETONS_MACHINES", "atelier=s3cret"}}, essai::executableServeur(), 64);
    ASSERT_TRUE(l.pret());
    const unsigned short portMachines = l.portMachines;
    ASSERT_NE(portMachines, 0);
    // The vector keeps the clients open, and with them the shortage, until clear().
    std::vector<essai::Connexion> inactives;
    for (int i = 0; i < 100; ++i) {
        inactives.emplace_back(l.port);
        ASSERT_TRUE(inactives.back().ouverte()) << i;
    }
    // This line proves that the shortage was reached. Without it, the test could pass without ever
    // having run out of descriptors.
    ASSERT_TRUE(l.p->attendreLigne("http : acceptation : "));
    {
        // Its connection waits in the backlog; the port cannot take it.
        essai::MachineEssai tot(portMachines);
        ASSERT_TRUE(tot.connectee());
        ASSERT_TRUE(l.p->attendreLigne("machines : acceptation : "));
    }
    // Closing the clients lets the server release its descriptors. It does so at its own pace and
    // then has to reach its next attempt, hence the polling that follows.
    inactives.clear();

    bool http = false;
    for (int i = 0; i < 300 && !http; ++i) {
        auto r = essai::requete(l.port, "GET", "/sante", {}, {}, 500ms);
        http = r && r->statut == 200;
        if (!http) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(http) << "the HTTP port accepts again";
    essai::MachineEssai m(portMachines);
    auto r = m.bonjour("atelier", "s3cret");
    ASSERT_TRUE(r) << "the machines port accepts again";
    EXPECT_EQ((*r)["type"], "bienvenue");
    for (const auto& ligne : l.lignes()) {
        if (ligne.find("acceptation") == std::string::npos) continue;
        // Each failed accept must give its reason and the delay before the next attempt, in
        // milliseconds or seconds: "5ms" and "1s" both match.
        EXPECT_TRUE(std::regex_search(ligne, std::regex(R"((http|machines) : acceptation : .+ ; nouvel essai dans \d+m?s$)")))
            << ligne;
    }
}

}  // namespace
