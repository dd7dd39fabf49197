// The machine agent (its composition root, `tabloire::agent::Agent`) against the real
// server assembled in the test process, over loopback TCP: its keys in the
// view, presses that run real commands, outcomes and deadlines, "ouverte"
// from a process, reconnections; and against a screen of our own that
// misbehaves.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent_essai.hpp"
#include "attente.hpp"
#include "plateforme/texte.hpp"
#include "client_http.hpp"
#include "machine_essai.hpp"
#include "serveur_essai.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

using essai::AgentEssai;
using essai::commande;
tabloire::agent::Durees dureesCourtes() { return essai::dureesAgent(); }
tabloire::machines::Durees dureesServeur() { return essai::dureesServeurAgent(); }

// Each test gets its own running server from SetUp. The agent is a local of the test body, so it
// is destroyed before the server the fixture owns.
class Agent : public testing::Test {
protected:
    void SetUp() override { serveur = demarrerServeur(); }

    // With `portMachines` at 0 the address already in the test server's parameters stands. A
    // nonzero port pins the machine listener, so that a second server can take the place of one
    // that went away.
    std::unique_ptr<essai::ServeurEssai> demarrerServeur(unsigned short portMachines = 0,
                                                         tabloire::machines::Durees durees = dureesServeur()) {
        auto s = std::make_unique<essai::ServeurEssai>();
        // The name and token must equal those in `configuration()`, or the agent is refused at its
        // greeting. This and the address below are set before `demarrer()`, which starts the
        // server with them.
        s->brancherMachines({{"atelier", "secret"}}, durees);
        if (portMachines != 0) s->parametres.configuration.adresseMachines = "127.0.0.1:" + std::to_string(portMachines);
        s->demarrer();
        return s;
    }

    // Reads the port of the server now in `serveur`, so a test that replaces the server must do so
    // before it calls this.
    tabloire::agent::Configuration configuration(std::vector<tabloire::agent::ToucheConfiguree> touches) const {
        tabloire::agent::Configuration c;
        c.Ecran = "127.0.0.1:" + std::to_string(serveur->portMachines());
        c.Machine = "atelier";
        c.Jeton = "secret";
        c.Touches = std::move(touches);
        return c;
    }

    std::optional<tabloire::machines::Machine> atelier() const {
        for (auto& m : serveur->app().machines()->Vue()) {
            if (m.Nom == "atelier") return m;
        }
        return std::nullopt;
    }
    // Returns a copy taken from one view. An absent machine, a machine with no key list and an
    // unknown id all give nullopt, hence the `t &&` in every waiting condition.
    std::optional<tabloire::machines::Touche> touche(const std::string& id) const {
        auto m = atelier();
        if (!m || !m->Touches) return std::nullopt;
        for (auto& t : *m->Touches) {
            if (t.ID == id) return t;
        }
        return std::nullopt;
    }
    // Must succeed before a press: until the agent has connected and declared its keys, the view
    // has no such key to press.
    bool declaree(const std::string& id) const {
        return essai::attendre([&] { return touche(id).has_value(); });
    }
    // Gives the HTTP status, or 0 when no answer came. A 202 says only that the press was
    // accepted: a key that the agent then refuses or whose command fails also gets 202.
    int appuyer(const std::string& id) const {
        auto r = essai::requete(serveur->port(), "POST", "/touche", json{{"machine", "atelier"}, {"touche", id}}.dump(), essai::enteteJSON);
        return r ? r->statut : 0;
    }
    // The key's last outcome once it has one: [outcome, detail].
    std::pair<std::string, std::string> issue(const std::string& id, std::chrono::milliseconds delai = 5000ms) const {
        // Both conditions are needed, since an earlier outcome may still show while a new run is
        // going. The wait's result is dropped on purpose: after a timeout the pair holds whatever
        // the view shows, and the caller's comparison prints it.
        essai::attendre([&] { auto t = touche(id); return t && !t->Dernier.empty() && !t->EnCours; }, delai);
        auto t = touche(id);
        return t ? std::pair{t->Dernier, t->DernierDetail} : std::pair<std::string, std::string>{};
    }

    std::unique_ptr<essai::ServeurEssai> serveur;
};

TEST_F(Agent, ItsValidKeysAppearAndTheOthersAreNamedInErreur) {
    auto mauvaise = commande("Cafe", {"true"});
    auto sansCommande = commande("vide", {});
    auto app = commande("editeur", {"true"});
    app.Genre = "application";
    app.Emoji = "📝";
    app.Confirmer = true;
    // Two valid keys stand at positions 1 and 3. The view lists them as indexes 0 and 1, while the
    // errors count positions in the configuration from one, so the rejected ones are 2 and 4.
    AgentEssai a(configuration({commande("vrai", {"true"}), mauvaise, app, sansCommande}));
    // Waits on the last valid key.
    ASSERT_TRUE(declaree("editeur"));
    auto m = atelier();
    ASSERT_TRUE(m && m->Touches);
    ASSERT_EQ(m->Touches->size(), 2u);
    EXPECT_EQ((*m->Touches)[0].ID, "vrai");
    EXPECT_EQ((*m->Touches)[1].Emoji, "📝");
    EXPECT_TRUE((*m->Touches)[1].Confirmer);
    EXPECT_EQ(m->Erreur,
              "touche 2 (Cafe) : id \"Cafe\" : minuscules, chiffres et tirets, 1 à 32; "
              "touche 4 (vide) : « commande » vide : rien à lancer");
    EXPECT_TRUE(m->Joignable);
}

TEST_F(Agent, APressRunsItsCommandAndReportsTheOutcome) {
    const fs::path dossier = fs::temp_directory_path() / ("agent-" + std::to_string(::getpid()));
    fs::create_directories(dossier);
    // The relative file name makes this check the directory twice: the file must appear in
    // `dossier`, and its content must name it.
    auto ici = commande("ici", {"sh", "-c", "pwd > ici.txt"});
    ici.Dossier = dossier.string();
    // "faux" writes two lines to its error output, and only the last one is expected in the
    // detail. "tue" has the shell kill itself, so it ends by a signal and has no exit code.
    AgentEssai a(configuration({commande("vrai", {"true"}), commande("faux", {"sh", "-c", "echo premiere >&2; echo 'la raison' >&2; exit 3"}),
                                commande("absent", {"/nulle/part/rien"}), ici,
                                commande("tue", {"sh", "-c", "kill -9 $$"})}));
    ASSERT_TRUE(declaree("vrai"));
    struct Cas {
        std::string id, issue, detail;
    };
    // Each case waits for its outcome before the next press, so presses are numbered in this
    // order: "faux" is press 2, as the log line checked at the end says.
    for (const Cas& c : std::vector<Cas>{{"vrai", "fait", ""},
                                         {"faux", "echoue", "code de sortie 3 : la raison"},
                                         {"absent", "echoue", "\"/nulle/part/rien\" : introuvable"},
                                         {"ici", "fait", ""},
                                         {"tue", "echoue", "tuée par le signal 9"}}) {
        EXPECT_EQ(appuyer(c.id), 202) << c.id;
        EXPECT_EQ(issue(c.id), (std::pair{c.issue, c.detail})) << c.id;
    }
    std::ifstream f(dossier / "ici.txt");
    std::string lu;
    std::getline(f, lu);
    EXPECT_EQ(lu, dossier.string()) << "run in its working directory";
    fs::remove_all(dossier);
    EXPECT_TRUE(a.aEcrit("machine : appui 2 sur faux : echoue code de sortie 3 : la raison"));
}

TEST_F(Agent, ACommandPastItsDelayIsKilledWithItsChildrenAndReaped) {
    const fs::path pid = fs::temp_directory_path() / ("agent-pid-" + std::to_string(::getpid()));
    // The last argument is the delay in seconds. The shell records its own number, then waits on a
    // background `sleep`, so at the deadline there is a child besides the shell itself.
    AgentEssai a(configuration({commande("long", {"sh", "-c", "echo $$ > " + pid.string() + "; sleep 30 & wait"}, 1)}));
    ASSERT_TRUE(declaree("long"));
    // Taken before the press, so the measured time covers the whole delay and the one-second lower
    // bound holds even if the press is slow to arrive.
    const auto debut = std::chrono::steady_clock::now();
    ASSERT_EQ(appuyer("long"), 202);
    ASSERT_TRUE(essai::attendre([&] { auto t = touche("long"); return t && t->EnCours; }));
    EXPECT_EQ(issue("long"), (std::pair<std::string, std::string>{"echoue", "délai de 1 s dépassé : arrêtée"}));
    EXPECT_GE(std::chrono::steady_clock::now() - debut, 1s);
    std::ifstream f(pid);
    int n = 0;
    f >> n;
    // A failed read leaves 0, and `kill(0, 0)` would probe the test's own process group instead of
    // the command.
    ASSERT_GT(n, 0);
    // Reaped: not even a zombie is left under that number.
    EXPECT_EQ(::kill(n, 0), -1);
    // A zombie would still make `kill` succeed, and a live process of another user would give
    // EPERM; ESRCH alone means the number is free.
    EXPECT_EQ(errno, ESRCH);
    fs::remove(pid);
}

TEST_F(Agent, ACommandHasNoDescriptorButItsStandardThree) {
    // The shell lists its own descriptors, gathered before one write: a
    // redirection around the loop would open one more, and the glob's own
    // directory is closed again when the loop looks at it.
    const std::string liste = R"(l=; for f in /proc/$$/fd/*; do [ -h "$f" ] && l="$l ${f##*/}"; done; echo "fd$l" >&2; exit 1)";
    auto app = commande("app", {"sh", "-c", liste});
    // The same listing runs once as a command and once as an application, so both kinds of launch
    // are checked.
    app.Genre = "application";
    AgentEssai a(configuration({commande("liste", {"sh", "-c", liste}), app}));
    ASSERT_TRUE(declaree("liste"));
    for (const std::string id : {"liste", "app"}) {
        ASSERT_EQ(appuyer(id), 202) << id;
        // `l` starts empty and gains a space and a number per descriptor, so 0, 1 and 2 give "fd 0
        // 1 2"; a leaked descriptor would add its number.
        EXPECT_EQ(issue(id), (std::pair<std::string, std::string>{"echoue", "code de sortie 1 : fd 0 1 2"})) << id;
    }
}

TEST_F(Agent, APressWhileItsKeyRunsOrPastSixteenRunsIsRefusedAtOnce) {
    std::vector<tabloire::agent::ToucheConfiguree> touches;
    // One key more than the sixteen runs allowed. Two seconds of sleep keep the early runs alive
    // while the others are pressed.
    for (int i = 0; i < 17; ++i) touches.push_back(commande("lent-" + std::to_string(i), {"sleep", "2"}));
    AgentEssai a(configuration(touches));
    ASSERT_TRUE(declaree("lent-16"));
    // Looks at `Retour`, the answer to the latest press, because a refusal does not touch
    // `Dernier`. The one-second limit is shorter than a run, so a refusal that waited for a run to
    // end would be missed.
    const auto refusee = [&](const std::string& id, const std::string& raison) {
        return essai::attendre([&] { auto t = touche(id); return t && t->Retour == "echoue" && t->RetourDetail == raison; }, 1000ms);
    };
    ASSERT_EQ(appuyer("lent-0"), 202);
    // The second press must find the first already running, or it would not test the refusal.
    ASSERT_TRUE(essai::attendre([&] { auto t = touche("lent-0"); return t && t->EnCours; }));
    ASSERT_EQ(appuyer("lent-0"), 202);
    EXPECT_TRUE(refusee("lent-0", "déjà en cours : un appui à la fois"));
    EXPECT_TRUE(touche("lent-0")->EnCours) << "the first run goes on";
    // These fifteen and "lent-0", still asleep, make sixteen; the next press is the seventeenth.
    for (int i = 1; i < 16; ++i) ASSERT_EQ(appuyer("lent-" + std::to_string(i)), 202);
    ASSERT_EQ(appuyer("lent-16"), 202);
    EXPECT_TRUE(refusee("lent-16", "trop de commandes en cours (16 au plus)"));
    EXPECT_TRUE(essai::attendre([&] { return a.aEcrit("machine : appui 1 sur lent-0 : fait"); }, 5000ms));
    EXPECT_TRUE(essai::attendre([&] { return a.aEcrit("sur lent-15 : fait"); }, 5000ms)) << "the sixteen ran";
    EXPECT_FALSE(a.aEcrit("sur lent-16 : fait"));
    // The refused press left this key without any last outcome, so `issue` below cannot return
    // early on an old one.
    ASSERT_EQ(appuyer("lent-16"), 202);
    EXPECT_EQ(issue("lent-16"), (std::pair<std::string, std::string>{"fait", ""})) << "room again once they ended";
    EXPECT_EQ(touche("lent-0")->Dernier, "fait") << "a refused press leaves the last outcome as it was";
}

TEST_F(Agent, AFloodOfOutputKeepsOnlyABoundedLastLine) {
    // `tr` turns the zero bytes into twenty million "x" with no newline, so the whole flood is a
    // single line that must be cut.
    AgentEssai a(configuration({commande("bavard", {"sh", "-c", "head -c 20000000 /dev/zero | tr '\\0' x >&2; exit 1"})}));
    ASSERT_TRUE(declaree("bavard"));
    ASSERT_EQ(appuyer("bavard"), 202);
    auto [quoi, detail] = issue("bavard", 10000ms);
    EXPECT_EQ(quoi, "echoue");
    EXPECT_EQ(detail.rfind("code de sortie 1 : xxx", 0), 0u) << detail;
    // The prefix "code de sortie 1 : " is 19 characters, within the 20 allowed on top of the kept
    // line.
    EXPECT_LE(tabloire::plateforme::nombreDeCaracteres(detail), 20 + tabloire::agent::Processus::ligneMaximum);
}

TEST_F(Agent, AnApplicationIsOpenWhileItsProcessRuns) {
    const fs::path proc = fs::temp_directory_path() / ("agent-proc-" + std::to_string(::getpid()));
    fs::create_directories(proc / "4242");
    // A directory whose name is not a number, as the real /proc has, which the scan must get past.
    fs::create_directories(proc / "self");
    std::ofstream(proc / "4242" / "comm") << "bash\n";
    auto app = commande("editeur", {"true"});
    app.Genre = "application";
    // 17 characters, two more than the kernel keeps in `comm`, so a plain comparison with that
    // file would fail.
    app.Processus = "gnome-text-editor";
    AgentEssai a(configuration({app}), dureesCourtes(), proc.string());
    ASSERT_TRUE(declaree("editeur"));
    fs::create_directories(proc / "777");
    // The kernel keeps 15 bytes of the name; the program's path says it whole.
    std::ofstream(proc / "777" / "comm") << "gnome-text-edit\n";
    EXPECT_TRUE(essai::attendre([&] { auto t = touche("editeur"); return t && t->Ouverte; }));
    fs::remove_all(proc / "777");
    EXPECT_TRUE(essai::attendre([&] { auto t = touche("editeur"); return t && !t->Ouverte; }));
    fs::create_directories(proc / "778");
    // The length is given because the text holds zero bytes: 26 for the path, 12 for the option
    // and one zero after each make 40. Process 778 has no `comm`, so only its command line can
    // match.
    std::ofstream(proc / "778" / "cmdline") << std::string("/usr/bin/gnome-text-editor\0--new-window\0", 40);
    EXPECT_TRUE(essai::attendre([&] { auto t = touche("editeur"); return t && t->Ouverte; }));
    fs::remove_all(proc);
}

TEST_F(Agent, HeartbeatsKeepTheConnection) {
    // Each side's patience eight heartbeats of the other: on a loaded machine
    // a process can lose a few hundred milliseconds, which is not silence.
    auto ecran = dureesServeur();
    ecran.Silence = 1200ms;
    // Replaces the server from SetUp, before `configuration()` reads the port.
    serveur = demarrerServeur(0, ecran);
    auto durees = dureesCourtes();
    durees.Battement = 150ms;
    durees.Silence = 1200ms;
    AgentEssai a(configuration({commande("vrai", {"true"})}), durees);
    ASSERT_TRUE(declaree("vrai"));
    std::this_thread::sleep_for(3s);  // two and a half times either side's patience
    // A drop followed by a quick return would leave the machine reachable at the end; only the log
    // shows that no reconnection took place.
    EXPECT_FALSE(a.aEcrit("nouvelle tentative")) << a.lignes().back();
    auto m = atelier();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Joignable);
}

TEST_F(Agent, ALaunchedApplicationIsOpenUntilItEnds) {
    // At most 7 + 5 = 12 bytes, short enough for the kernel to keep whole. The copy under this
    // name also keeps other `sleep` processes from counting as the application.
    const std::string nom = "dormeur" + std::to_string(::getpid() % 100000);
    const fs::path copie = fs::temp_directory_path() / nom;
    fs::copy_file("/bin/sleep", copie, fs::copy_options::overwrite_existing);
    auto app = commande("dormir", {copie.string(), "2"});
    app.Genre = "application";
    app.Processus = nom;
    AgentEssai a(configuration({app}));
    ASSERT_TRUE(declaree("dormir"));
    EXPECT_FALSE(touche("dormir")->Ouverte);
    ASSERT_EQ(appuyer("dormir"), 202);
    EXPECT_TRUE(essai::attendre([&] { auto t = touche("dormir"); return t && t->Ouverte; }));
    EXPECT_EQ(issue("dormir"), (std::pair<std::string, std::string>{"fait", ""})) << "still running: launched";
    EXPECT_TRUE(essai::attendre([&] { auto t = touche("dormir"); return t && !t->Ouverte; }, 5000ms)) << "ended and reaped";
    fs::remove(copie);
}

TEST_F(Agent, AnApplicationStillRunningAfterAMomentIsLaunched) {
    auto app = commande("dort", {"sleep", "2"});
    app.Genre = "application";
    AgentEssai a(configuration({app}));
    ASSERT_TRUE(declaree("dort"));
    ASSERT_EQ(appuyer("dort"), 202);
    EXPECT_EQ(issue("dort"), (std::pair<std::string, std::string>{"fait", ""}));
}

TEST_F(Agent, ItComesBackAfterAServerRestartWithTheOutcomeThatCameMeanwhile) {
    // Read now, since the server is gone when the second one needs it, and the agent keeps trying
    // the address it was given.
    const unsigned short port = serveur->portMachines();
    AgentEssai a(configuration({commande("lent", {"sleep", "1"})}));
    ASSERT_TRUE(declaree("lent"));
    ASSERT_EQ(appuyer("lent"), 202);
    ASSERT_TRUE(essai::attendre([&] { auto t = touche("lent"); return t && t->EnCours; }));
    serveur.reset();  // the screen goes away in the middle of the press
    // Longer than the command's one second, so it ends while there is no screen to tell.
    std::this_thread::sleep_for(1500ms);
    serveur = demarrerServeur(port);
    ASSERT_TRUE(declaree("lent")) << "reconnected";
    // The new server never saw this press, so the outcome can come only from the agent.
    EXPECT_EQ(issue("lent"), (std::pair<std::string, std::string>{"fait", ""})) << "carried in dernier";
    EXPECT_TRUE(a.aEcrit("; nouvelle tentative dans 50ms"));
}

TEST_F(Agent, ARefusedTokenWaitsTheLongestDelay) {
    auto c = configuration({});
    c.Jeton = "faux";
    auto d = dureesCourtes();
    d.AttenteMax = 1500ms;
    AgentEssai a(c, d);
    ASSERT_TRUE(essai::attendre([&] { return a.aEcrit("machine : refus de l'écran : jeton refusé ; nouvelle tentative dans 1.5s"); }))
        << (a.lignes().empty() ? "" : a.lignes().back());
    // Shorter than the 1.5 s wait, so a second refusal in this time would mean an earlier retry,
    // such as the 50ms one that follows a lost connection.
    std::this_thread::sleep_for(1000ms);
    std::size_t refus = 0;
    for (const auto& l : a.lignes()) refus += l.find("jeton refusé") != std::string::npos;
    EXPECT_EQ(refus, 1u) << "not hammering the screen";
    for (const auto& l : a.lignes()) EXPECT_EQ(l.find("faux"), std::string::npos) << "the token is never logged: " << l;
}

// A screen of our own: welcomes, then does what the test says.
class EcranEssai {
public:
    // The thread starts in the body, once all members are built, because `servir` uses the
    // acceptor and the counter at once.
    explicit EcranEssai(std::string apres) : apres_(std::move(apres)) {
        fil_ = std::thread([this] { servir(); });
    }
    ~EcranEssai() {
        // Wakes the blocking accept, which then fails.
        ::shutdown(accepteur_.native_handle(), SHUT_RDWR);
        // Must follow the shutdown, or it would wait on an accept that never returns. With a
        // silent screen it may also wait out the three-second sleep.
        fil_.join();
    }
    unsigned short port() const { return port_; }
    int connexions() const { return connexions_.load(); }

private:
    // Serves one connection at a time. Errors after the accept are ignored: the agent may leave in
    // the middle of a long line, and the loop must then go on to its next connection.
    void servir() {
        for (;;) {
            boost::asio::ip::tcp::socket s(io_);
            boost::system::error_code ec;
            accepteur_.accept(s, ec);
            if (ec) return;
            connexions_ += 1;
            boost::asio::streambuf b;
            boost::asio::read_until(s, b, '\n', ec);
            boost::asio::write(s, boost::asio::buffer(std::string("{\"type\":\"bienvenue\",\"protocole\":1}\n") + apres_), ec);
            if (apres_.empty()) {
                // silent: keeps the connection well past the agent's patience
                std::this_thread::sleep_for(3000ms);
            }
            s.close(ec);
        }
    }

    std::string apres_;
    boost::asio::io_context io_;
    // Port 0 lets the system choose. The socket listens from here on, so an agent may connect
    // before the thread reaches its accept. `io_` must be declared before it, and `port_` after
    // it.
    boost::asio::ip::tcp::acceptor accepteur_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    unsigned short port_ = accepteur_.local_endpoint().port();
    // Written by the serving thread while the test thread polls it.
    std::atomic<int> connexions_{0};
    std::thread fil_;
};

TEST(AgentContreUnEcranFautif, GarbageATooLongLineOrSilenceEndsTheConnectionAndItReconnects) {
    // Seven MiB with no newline is 7340032 bytes, past the limit of 6291456. The empty string
    // selects the silent screen.
    for (const std::string& apres : {std::string("pas du json\n"), std::string(7 * 1024 * 1024, 'x'), std::string()}) {
        EcranEssai ecran(apres);
        tabloire::agent::Configuration c;
        c.Ecran = "127.0.0.1:" + std::to_string(ecran.port());
        c.Machine = "atelier";
        c.Jeton = "secret";
        AgentEssai a(c);
        // A second connection proves the agent came back. For the silent screen it is accepted
        // only after the three-second sleep, having waited in the listen queue, which still fits
        // in five seconds.
        EXPECT_TRUE(essai::attendre([&] { return ecran.connexions() >= 2; }, 5000ms)) << apres.substr(0, 20);
        const bool raison = a.aEcrit("message illisible") || a.aEcrit("ligne de plus de 6291456 octets") ||
                            a.aEcrit("l'écran ne dit plus rien depuis 1.2s");
        EXPECT_TRUE(raison) << apres.substr(0, 20) << " : " << (a.lignes().empty() ? "" : a.lignes().front());
    }
}

}  // namespace
