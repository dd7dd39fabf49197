// The real agent executable, `tabloire-machine`: a configuration it cannot
// use ends it with status 2 and says why; a good one brings its keys onto the
// real server's screen, and SIGTERM ends it cleanly, with what it started.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attente.hpp"
#include "client_http.hpp"
#include "processus.hpp"

namespace {

using namespace std::chrono_literals;
using essai::Processus;
using nlohmann::json;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// A folder of its own for each test's files.
struct Dossier {
    // The process id keeps concurrent runs apart, the test name keeps tests apart. A parameterized
    // test's name holds a "/", so the path may gain a level, which `create_directories` makes too.
    // There is no current test outside a running one, so build this inside a test body.
    fs::path chemin = fs::path(testing::TempDir()) / ("agent-" + std::to_string(::getpid()) + "-" +
                                                      testing::UnitTest::GetInstance()->current_test_info()->name());
    Dossier() { fs::create_directories(chemin); }
    ~Dossier() { fs::remove_all(chemin); }
    std::string ecrire(const std::string& nom, const std::string& contenu, fs::perms droits = fs::perms::owner_read | fs::perms::owner_write) const {
        const fs::path p = chemin / nom;
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the rights are set and the path is handed out. Setting the rights afterwards
        // makes them exact, whatever the umask.
        std::ofstream(p, std::ios::binary) << contenu;
        fs::permissions(p, droits);
        return p.string();
    }
};

// The real server with one machine, "atelier", both its ports chosen by the
// system and read back from its lines (0 where it did not open them).
struct Ecran {
    // `serveur` has to stay declared before the two ports: members are initialised in declaration
    // order, and both ports are read from the running server's lines. The weather addresses point
    // at the local host, so the tests don't depend on an outside service.
    explicit Ecran(const std::string& jeton)
        : serveur(essai::executableServeur(), Env{{"ADRESSE", "127.0.0.1:0"},
                                                  {"ADRESSE_MACHINES", "127.0.0.1:0"},
                                                  {"JETONS_MACHINES", "atelier=" + jeton},
                                                  {"METEO_PREVISIONS", "http://127.0.0.1:1"},
                                                  {"METEO_GEOCODAGE", "http://127.0.0.1:1"}}),
          http(serveur.portEcoute().value_or(0)),
          machines(serveur.portEcoute(true).value_or(0)) {}
    Processus serveur;
    unsigned short http;
    unsigned short machines;
};

// The smallest configuration the tests build on. The default port suits the cases refused before
// any connection; the others pass the port of a live server. "root" is set so that a suite run as
// root doesn't meet that refusal in place of the one a case is about.
json base(unsigned short port = 1) {
    return {{"ecran", "127.0.0.1:" + std::to_string(port)}, {"machine", "atelier"}, {"jeton", "secret"}, {"root", true},
            {"touches", json::array({{{"id", "vrai"}, {"libelle", "Vrai"}, {"genre", "commande"}, {"delai", 5},
                                      {"emoji", "✅"}, {"commande", {"true"}}}})}};
}

// Each case takes a fresh `base()` and spoils one thing in it, so the line expected from the agent
// can be put down to that change.
TEST(AgentExecutable, AConfigurationItCannotUseEndsItWithStatus2) {
    Dossier d;
    // The content starts with the PNG signature and the file is writable by others, so the rights
    // are what is left to refuse.
    const std::string png = d.ecrire("icone.png", std::string("\x89PNG\r\n\x1a\n", 8) + "reste",
                                     fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
    json sansJeton = base();
    sansJeton.erase("jeton");
    json mauvaisEcran = base();
    mauvaisEcran["ecran"] = "ecran-sans-port";
    json mauvaisNom = base();
    mauvaisNom["machine"] = "a=b";
    json pngOuvert = base();
    pngOuvert["touches"][0]["png"] = png;
    // A FIFO with no writer: opening it for reading would wait for one.
    const std::string tube = (d.chemin / "icone-tube.png").string();
    // This FIFO serves twice: as a key's picture, and further down as the path of the
    // configuration itself.
    EXPECT_EQ(::mkfifo(tube.c_str(), 0600), 0);
    json pngTube = base();
    pngTube["touches"][0]["png"] = tube;
    json pngDossier = base();
    pngDossier["touches"][0]["png"] = d.chemin.string();
    json pngPeripherique = base();
    // Reading this device to its end would not finish, so its kind has to be checked before its
    // content is read.
    pngPeripherique["touches"][0]["png"] = "/dev/zero";
    // What the system would cut at the NUL.
    json nulProgramme = base();
    // The explicit length keeps the NUL and what follows; built from the bare literal, the string
    // would stop at the NUL. Here it is 10 bytes of path, the NUL and 6 more, 17 in all. The three
    // cases below do the same, and a length must be recounted when its text changes.
    nulProgramme["touches"][0]["commande"] = {std::string("/bin/touch\0/tmp/x", 17)};
    json nulArgument = base();
    nulArgument["touches"][0]["commande"] = {"/bin/touch", std::string("/tmp/a\0b", 8)};
    json nulDossier = base();
    nulDossier["touches"][0]["dossier"] = std::string("/tmp\0/ailleurs", 14);
    json nulPng = base();
    // Cut at the NUL, this path would name the picture above, which is refused for its rights. The
    // line expected speaks of the NUL, so that check has to come first.
    nulPng["touches"][0]["png"] = png + std::string("\0.png", 5);
    json sursis = base();
    sursis["sursis"] = 3600;
    json empreinteCourte = base();
    empreinteCourte["empreinte"] = "AB:CD:EF";
    json empreinteEtCa = base();
    // 64 hexadecimal digits satisfy the length rule that the short fingerprint breaks, which
    // leaves the pairing with "ca" as the reason to refuse.
    empreinteEtCa["empreinte"] = std::string(64, 'a');
    empreinteEtCa["ca"] = "/etc/ssl/certs/ca-certificates.crt";
    json caAbsent = base();
    caAbsent["ca"] = (d.chemin / "ca-absent.pem").string();
    // `nom` labels a failed expectation, `chemin` is the configuration given to the agent, and
    // `attendu` is the text looked for in its lines.
    struct Cas {
        std::string nom;
        std::string chemin;
        std::string attendu;
    };
    // The default rights of `ecrire`, spelled out so that the "ouverte" row can add group writing:
    // 0600 with 0020 gives the 620 that its message quotes.
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    std::vector<Cas> table{
        {"absente", (d.chemin / "absente.json").string(), "absente.json : introuvable"},
        {"illisible", d.ecrire("illisible.json", "{\"ecran\": "), "configuration illisible : "},
        {"ouverte", d.ecrire("ouverte.json", base().dump(), rw | fs::perms::group_write), "est modifiable par d'autres utilisateurs (droits 620) : refusé"},
        {"sans jeton", d.ecrire("sans-jeton.json", sansJeton.dump()), "aucun jeton : « jeton » dans la configuration ou TABLOIRE_MACHINE_JETON"},
        {"écran", d.ecrire("ecran.json", mauvaisEcran.dump()), "« ecran » \"ecran-sans-port\" : hôte:port attendu"},
        {"nom", d.ecrire("nom.json", mauvaisNom.dump()), "« machine » : nom de machine \"a=b\" : ni « = » ni « ; »"},
        {"png", d.ecrire("png.json", pngOuvert.dump()), "icone.png est modifiable par d'autres utilisateurs"},
        {"png tube", d.ecrire("png-tube.json", pngTube.dump()), tube + " est un tube nommé, pas un fichier ordinaire : refusé"},
        {"png dossier", d.ecrire("png-dossier.json", pngDossier.dump()), d.chemin.string() + " est un dossier, pas un fichier ordinaire : refusé"},
        {"png périphérique", d.ecrire("png-peripherique.json", pngPeripherique.dump()), "/dev/zero est un périphérique, pas un fichier ordinaire : refusé"},
        {"configuration tube", tube, tube + " est un tube nommé, pas un fichier ordinaire : refusé"},
        {"nul programme", d.ecrire("nul-programme.json", nulProgramme.dump()), "touche 1 (vrai) : « commande » : caractère NUL dans le programme : refusé"},
        {"nul argument", d.ecrire("nul-argument.json", nulArgument.dump()), "touche 1 (vrai) : « commande » : caractère NUL dans l'argument 1 : refusé"},
        {"nul dossier", d.ecrire("nul-dossier.json", nulDossier.dump()), "touche 1 (vrai) : « dossier » : caractère NUL : refusé"},
        {"nul png", d.ecrire("nul-png.json", nulPng.dump()), "touche 1 (vrai) : « png » : caractère NUL : refusé"},
        {"sursis", d.ecrire("sursis.json", sursis.dump()), "« sursis » de 3600 s : de 0 à 60"},
        {"empreinte courte", d.ecrire("empreinte-courte.json", empreinteCourte.dump()),
         "« empreinte » : empreinte \"AB:CD:EF\" : 64 chiffres hexadécimaux attendus"},
        {"empreinte et ca", d.ecrire("empreinte-et-ca.json", empreinteEtCa.dump()), "« empreinte » ou « ca », pas les deux"},
        {"ca absent", d.ecrire("ca-absent.json", caAbsent.dump()), "ca-absent.pem : introuvable"},
    };
    // This refusal can be provoked only when the suite itself runs as root, so the row is added on
    // that condition.
    if (::geteuid() == 0) {
        json sansRoot = base();
        sansRoot.erase("root");
        table.push_back({"root", d.ecrire("root.json", sansRoot.dump()), "ne tourne pas en root sans « \"root\": true »"});
    }
    for (const Cas& c : table) {
        Processus p(essai::executableAgent(), Env{{"TABLOIRE_MACHINE_CONFIG", c.chemin}});
        // The end is awaited first: a refused agent has said everything by then, and a short wait
        // is enough for its line. An agent stuck opening the FIFO would fail here after five
        // seconds.
        EXPECT_EQ(p.attendreFin(5000ms), 2) << c.nom;
        EXPECT_TRUE(p.attendreLigne(c.attendu, 100ms)) << c.nom << " : " << (p.lignes().empty() ? "" : p.lignes().back());
    }
}

TEST(AgentExecutable, ItsKeysReachTheScreenAndSigtermEndsIt) {
    // Both ports chosen by the system, read back from the server's lines.
    Ecran ecran("le-vrai-jeton");
    const unsigned short http = ecran.http;
    const unsigned short machines = ecran.machines;
    // A port of 0 means that the server did not open it, and every wait below would run out for
    // nothing.
    ASSERT_NE(http, 0);
    ASSERT_NE(machines, 0);
    Dossier d;
    // The token from the environment wins over the file's.
    const std::string conf = d.ecrire("machine.json", base(machines).dump());
    // The file says "secret", which this server does not accept, so being welcomed shows that the
    // environment's token was the one sent.
    Processus agent(essai::executableAgent(), Env{{"TABLOIRE_MACHINE_CONFIG", conf}, {"TABLOIRE_MACHINE_JETON", "le-vrai-jeton"}});
    ASSERT_TRUE(agent.attendreLigne("machine : accueillie par l'écran 127.0.0.1:" + std::to_string(machines) + " avec 1 touche(s)"));
    // The agent's line and the server's view are not updated together, so the view is polled; no
    // answer, or another status, counts as not yet. The emoji also shows that text outside ASCII
    // survives the whole path.
    ASSERT_TRUE(essai::attendre([&] {
        auto r = essai::requete(http, "GET", "/api/vue");
        if (!r || r->statut != 200) return false;
        auto v = json::parse(r->corps);
        return v.contains("machines") && v["machines"].size() == 1 && v["machines"][0]["Touches"].size() == 1 &&
               v["machines"][0]["Touches"][0]["Emoji"] == "✅";
    }));
    auto r = essai::requete(http, "POST", "/touche", json{{"machine", "atelier"}, {"touche", "vrai"}}.dump(),
                            {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r);
    // 202 says that the press was accepted, not that the command ran; the outcome is read from the
    // agent's line just below.
    EXPECT_EQ(r->statut, 202);
    EXPECT_TRUE(agent.attendreLigne("machine : appui 1 sur vrai : fait"));
    for (const auto& l : agent.lignes()) EXPECT_EQ(l.find("le-vrai-jeton"), std::string::npos) << "the token is never logged: " << l;
    ::kill(agent.pid(), SIGTERM);
    EXPECT_EQ(agent.attendreFin(5000ms), 0);
    EXPECT_TRUE(agent.attendreLigne("machine : arrêtée", 100ms));
}

TEST(AgentExecutable, WhatAKeyLaunchesNeverSeesTheAgentsToken) {
    Ecran ecran("le-vrai-jeton");
    ASSERT_NE(ecran.machines, 0);
    Dossier d;
    const std::string sortie = (d.chemin / "env").string();
    json conf = base(ecran.machines);
    // With no token in the file, the environment is its one source: the agent must have read it
    // there to be welcomed, and what it launches must still not see it.
    conf.erase("jeton");
    conf["touches"][0]["commande"] = {"sh", "-c", "env > " + sortie};
    const std::string chemin = d.ecrire("machine.json", conf.dump());
    Processus agent(essai::executableAgent(), Env{{"TABLOIRE_MACHINE_CONFIG", chemin},
                                                  {"TABLOIRE_MACHINE_JETON", "le-vrai-jeton"},
                                                  {"VISIBLE_DE_LA_TOUCHE", "oui"}});
    ASSERT_TRUE(agent.attendreLigne("machine : accueillie par l'écran"));
    // A press can be refused until the key is declared, so it is repeated up to the first 202. The
    // loop stops there, which leaves one accepted press, number 1 in the line awaited next.
    ASSERT_TRUE(essai::attendre([&] {
        auto r = essai::requete(ecran.http, "POST", "/touche", json{{"machine", "atelier"}, {"touche", "vrai"}}.dump(),
                                {{"Content-Type", "application/json"}});
        return r && r->statut == 202;
    }));
    // The command is over once this line is out, so the file it wrote can be read whole.
    ASSERT_TRUE(agent.attendreLigne("machine : appui 1 sur vrai : fait"));
    std::ifstream f(sortie);
    const std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // An empty file would satisfy the two absence checks below; finding this variable first proves
    // that the environment was really captured.
    EXPECT_NE(env.find("VISIBLE_DE_LA_TOUCHE=oui\n"), std::string::npos) << "the agent's environment reaches it: " << env;
    EXPECT_NE(env.find("PATH="), std::string::npos);
    EXPECT_EQ(env.find("le-vrai-jeton"), std::string::npos) << env;
    // The prefix covers the configuration's path as well as the token.
    EXPECT_EQ(env.find("TABLOIRE_MACHINE_"), std::string::npos) << env;
}

// A process group seen started by the agent, killed at the end of the test
// whatever happened.
struct Groupe {
    pid_t pgid = 0;
    ~Groupe() {
        // A negative pid signals the whole group. With 0, the call would reach the test's own
        // group, hence the guard.
        if (pgid > 0) ::kill(-pgid, SIGKILL);
    }
    // Signal 0 delivers nothing and only tests for existence. An error other than ESRCH, such as a
    // lack of permission, still means that the group is there. Ask only once `pgid` has been read.
    bool vivant() const { return ::kill(-pgid, 0) == 0 || errno != ESRCH; }
};

// One way of stopping the agent. `nom` becomes part of the test's name, so it is limited to
// letters, digits and underscores.
struct CasArret {
    const char* nom;
    int signal;
    bool ignoreTerm;  // the command ignores SIGTERM: SIGKILL after the grace period
};

// GoogleTest finds this by argument lookup and shows the case's name in its messages instead of
// the raw bytes of the structure.
void PrintTo(const CasArret& c, std::ostream* os) { *os << c.nom; }

std::string nomArret(const testing::TestParamInfo<CasArret>& i) { return i.param.nom; }

class AgentArrete : public testing::TestWithParam<CasArret> {};

TEST_P(AgentArrete, WhatItStartedEndsWithItAndTheScreenSeesItGoneAtOnce) {
    const CasArret& c = GetParam();
    Ecran ecran("secret");
    const unsigned short http = ecran.http;
    const unsigned short machines = ecran.machines;
    ASSERT_NE(http, 0);
    ASSERT_NE(machines, 0);
    Dossier d;
    const std::string pid = (d.chemin / "pid").string();
    // The number is written aside and then renamed, so a reader finds either no file or a complete
    // one. `exec` keeps the shell's process id for `sleep`, and an ignored SIGTERM stays ignored
    // across it. The 30 seconds exceed every wait below, so the command's end cannot be mistaken
    // for `sleep` running out.
    const std::string script = std::string(c.ignoreTerm ? "trap '' TERM; " : "") + "echo $$ > " + pid + ".0 && mv " + pid +
                               ".0 " + pid + " && exec sleep 30";
    json conf = base(machines);
    // Long enough that "at once" and "after the grace period" stay apart on a
    // loaded machine, where each poll of the view can take a while.
    const auto sursis = 5s;
    // Must stay equal to `sursis`, on which the time bounds below are built.
    conf["sursis"] = 5;
    conf["touches"][0] = {{"id", "long"}, {"libelle", "Long"}, {"genre", "commande"}, {"delai", 60}, {"commande", {"sh", "-c", script}}};
    Processus agent(essai::executableAgent(), Env{{"TABLOIRE_MACHINE_CONFIG", d.ecrire("machine.json", conf.dump())}});
    // Three answers: reachable, gone, or empty when the view could not be read. An empty optional
    // equals neither true nor false, so a server that fails to answer does not pass for a machine
    // seen gone.
    const auto joignable = [&] {
        auto r = essai::requete(http, "GET", "/api/vue");
        if (!r || r->statut != 200) return std::optional<bool>();
        auto v = json::parse(r->corps);
        if (!v.contains("machines") || v["machines"].size() != 1) return std::optional<bool>();
        // Reachable once its key is declared: a press before that is refused.
        return std::optional<bool>(v["machines"][0]["Joignable"].get<bool>() && v["machines"][0]["Touches"].size() == 1);
    };
    ASSERT_TRUE(essai::attendre([&] { return joignable() == true; }));
    auto r = essai::requete(http, "POST", "/touche", json{{"machine", "atelier"}, {"touche", "long"}}.dump(),
                            {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->statut, 202);
    // Declared after `agent`, so destroyed before it: a command left over by a failed assertion is
    // killed first.
    Groupe g;
    ASSERT_TRUE(essai::attendre([&] {
        // Until the rename the file is absent, the read fails and the poll goes on. The shell's
        // process id serves as group id, which holds if the agent starts each command as the
        // leader of its own group; the assertion below checks that such a group exists.
        std::ifstream f(pid);
        return static_cast<bool>(f >> g.pgid) && g.pgid > 0;
    }));
    ASSERT_TRUE(g.vivant());

    // Taken before the signal, so the duration covers all of the agent's reaction.
    const auto debut = std::chrono::steady_clock::now();
    ::kill(agent.pid(), c.signal);
    // Nothing of the agent's connection stays open in the command.
    EXPECT_TRUE(essai::attendre([&] { return joignable() == false; }, sursis / 2)) << "the screen sees the machine gone at once";
    // The screen must lose the machine during the grace period, not as a result of the command's
    // end.
    if (c.ignoreTerm) {
        EXPECT_TRUE(g.vivant()) << "while the command still runs";
    }
    EXPECT_TRUE(essai::attendre([&] { return !g.vivant(); }, sursis + 3s)) << "the command's group ends with the agent";
    const auto duree = std::chrono::steady_clock::now() - debut;
    if (c.ignoreTerm) {
        // The bounds are 4.8 and 8 seconds for a grace period of 5; the 200 ms leave some slack
        // for timing.
        EXPECT_GE(duree, sursis - 200ms) << "SIGKILL only after the grace period";
        EXPECT_LE(duree, sursis + 3s);
        EXPECT_TRUE(agent.attendreLigne("machine : 1 processus encore là après 5s : SIGKILL"));
    } else {
        // `sursis` counts whole seconds, so half of 5 is 2: the screen's notice and the group's
        // end must both fit in less than that.
        EXPECT_LT(duree, sursis / 2) << "SIGTERM at once, not after the grace period";
    }
    // Even when SIGKILL was needed for the command, the agent's own end counts as clean. Its last
    // lines are looked for afterwards, when nothing more can be added.
    EXPECT_EQ(agent.attendreFin(5000ms), 0);
    EXPECT_TRUE(agent.attendreLigne("machine : fin de 1 processus lancé(s) : SIGTERM", 100ms));
    EXPECT_TRUE(agent.attendreLigne("machine : arrêtée", 100ms));
}

// SIGINT has to act like SIGTERM; the third case sends SIGTERM to an agent whose command ignores
// it, which takes the SIGKILL branches.
INSTANTIATE_TEST_SUITE_P(Table, AgentArrete,
                         testing::Values(CasArret{"sigterm", SIGTERM, false}, CasArret{"sigint", SIGINT, false},
                                         CasArret{"sigtermIgnore", SIGTERM, true}),
                         nomArret);

}  // namespace
