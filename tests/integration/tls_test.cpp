// The machines port over TLS: the real agent against the real server in the
// test process on loopback, with certificates the tests make themselves; an
// impostor screen; peers in clear; certificates refused at start-up; and what
// the first bytes of a connection make of it.

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_essai.hpp"
#include "attente.hpp"
#include "certificats.hpp"
#include "client_http.hpp"
#include "serveur_essai.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using essai::commande;
using nlohmann::json;

// The part of the screen's setup that tests vary. The defaults make a screen in clear that knows
// one machine, "atelier" with the token "secret", the pair configuration() also uses. Tests
// initialise it by position, as in {&certificat, cas.clairAdmis, {...}}, so the order of the
// fields matters.
struct Ecran {
    const essai::Certificat* certificat = nullptr;  // null: in clear
    // Matters beside a certificate: the one port then takes machines in TLS and in clear alike.
    bool clairAdmis = false;
    tabloire::machines::Jetons jetons{{"atelier", "secret"}};
};

// The certificate, the key and the clear setting must be in the configuration before
// s->demarrer(), since the screen decides at start-up whether to open the machines port. Only
// paths are copied out of the certificate, so e may be a temporary, but the files must still be
// there when the server starts.
std::unique_ptr<essai::ServeurEssai> demarrer(const Ecran& e) {
    auto s = std::make_unique<essai::ServeurEssai>();
    s->brancherMachines(e.jetons, essai::dureesServeurAgent());
    // The two paths go in as they are, even when one is empty: that is how DemarrageTls gets a
    // certificate without its key, or the reverse.
    if (e.certificat) {
        s->parametres.configuration.certificatMachines = e.certificat->certificat.string();
        s->parametres.configuration.cleMachines = e.certificat->cle.string();
    }
    s->parametres.configuration.machinesEnClair = e.clairAdmis;
    s->demarrer();
    return s;
}

// The token is "secret" whatever the machine, so a test that passes another name must list that
// name with the same token in Ecran::jetons. Neither Empreinte nor CA is set here: left so, the
// agent speaks in clear, and a test that wants TLS adds one of them.
tabloire::agent::Configuration configuration(unsigned short port, std::vector<tabloire::agent::ToucheConfiguree> touches,
                                             std::string machine = "atelier") {
    tabloire::agent::Configuration c;
    c.Ecran = "127.0.0.1:" + std::to_string(port);
    c.Machine = std::move(machine);
    c.Jeton = "secret";
    c.Touches = std::move(touches);
    return c;
}

// Returns a copy, which stays valid once the view is gone. Being found doesn't mean being
// connected: callers that care look at Joignable too.
std::optional<tabloire::machines::Machine> machine(const essai::ServeurEssai& s, const std::string& nom) {
    for (auto& m : s.app().machines()->Vue()) {
        if (m.Nom == nom) return m;
    }
    return std::nullopt;
}

// Nothing comes back for an unknown machine, for one whose keys aren't there, and for a key it
// doesn't have. Callers can thus poll it from the start, before the agent has connected.
std::optional<tabloire::machines::Touche> touche(const essai::ServeurEssai& s, const std::string& id,
                                                 const std::string& nom = "atelier") {
    auto m = machine(s, nom);
    if (!m || !m->Touches) return std::nullopt;
    for (auto& t : *m->Touches) {
        if (t.ID == id) return t;
    }
    return std::nullopt;
}

// The agent connects in its own time, so tests call this before they press a key or read the page.
// A key in the registry shows that the connection, the handshake and the greeting have all
// succeeded.
bool declaree(const essai::ServeurEssai& s, const std::string& id, const std::string& nom = "atelier") {
    return essai::attendre([&] { return touche(s, id, nom).has_value(); });
}

// Gives 0 when no HTTP answer came, so that a comparison with 202 simply fails. A 202 says that
// the press was taken, not that the command succeeded: issue() waits for that.
int appuyer(const essai::ServeurEssai& s, const std::string& id) {
    auto r = essai::requete(s.port(), "POST", "/touche", json{{"machine", "atelier"}, {"touche", id}}.dump(), essai::enteteJSON);
    return r ? r->statut : 0;
}

// Waits for an outcome that is there and for a key no longer running, as either alone could be
// read in mid-run. After 5 s it returns what it finds, perhaps an empty string, so the caller's
// EXPECT_EQ shows the actual value.
std::string issue(const essai::ServeurEssai& s, const std::string& id) {
    essai::attendre([&] { auto t = touche(s, id); return t && !t->Dernier.empty() && !t->EnCours; }, 5000ms);
    auto t = touche(s, id);
    return t ? t->Dernier : std::string();
}

// Counts lines, not occurrences: each find adds 0 or 1, so a line that holds the text twice counts
// once.
std::size_t compter(const std::vector<std::string>& lignes, const std::string& texte) {
    std::size_t n = 0;
    for (const auto& l : lignes) n += l.find(texte) != std::string::npos;
    return n;
}

TEST(Tls, TheAgentIsAdmittedItsKeysReachThePageAndAPressRunsWithItsOutcome) {
    essai::DossierTemporaire d;
    const auto certificat = essai::certificat(d.chemin(), "ecran");
    auto serveur = demarrer({&certificat});
    // 0 is what a closed port gives, so the test stops here rather than wait for an agent that
    // could never connect.
    ASSERT_NE(serveur->portMachines(), 0);
    EXPECT_TRUE(serveur->attendreLigne("machines : TLS seul, certificat d'empreinte SHA-256 " + certificat.empreinte, 100ms));

    // The command creates this file, so its existence proves that the agent ran it, which the
    // outcome shown by the screen wouldn't prove alone.
    const fs::path trace = d.chemin() / "pressee";
    auto sauvegarde = commande("sauvegarde", {"touch", trace.string()});
    sauvegarde.Libelle = "Sauvegarde nocturne";
    auto c = configuration(serveur->portMachines(), {sauvegarde, commande("faux", {"false"})});
    c.Empreinte = certificat.empreinte;
    essai::AgentEssai a(c);
    ASSERT_TRUE(declaree(*serveur, "faux"));
    EXPECT_TRUE(a.aEcrit("machine : accueillie par l'écran"));
    auto page = essai::requete(serveur->port(), "GET", "/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->corps.find("Sauvegarde nocturne"), std::string::npos);

    EXPECT_EQ(appuyer(*serveur, "sauvegarde"), 202);
    EXPECT_EQ(issue(*serveur, "sauvegarde"), "fait");
    EXPECT_TRUE(fs::exists(trace));
    // The command "false" exits with a non-zero status: the press is still answered 202, and the
    // failure shows only in the outcome.
    EXPECT_EQ(appuyer(*serveur, "faux"), 202);
    EXPECT_EQ(issue(*serveur, "faux"), "echoue");
}

// The script's certificate as the README has it: the screen serves it, the
// fingerprint it prints pins it, and its names are those the agent checks
// when it takes the certificate itself as its CA file.
TEST(Tls, TheScriptsCertificateServesAndTheFingerprintItPrintsPinsIt) {
    essai::DossierTemporaire d;
    // The error output is merged into the standard one, so a failed assertion can print everything
    // the script said. It also means that the fingerprint must be the last line of both together.
    const std::string script = std::string(TABLOIRE_SCRIPT_CERTIFICAT) + " -d " + d.chemin().string() +
                               " -j 30 localhost 127.0.0.1 ::1 2>&1";
    // The deleter closes the pipe if an assertion returns early. The "e" in the mode keeps the
    // descriptor from leaking into other programs the test process starts.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> sortie(::popen(script.c_str(), "re"), ::pclose);
    ASSERT_TRUE(sortie);
    std::string texte;
    std::array<char, 512> tampon;
    while (std::fgets(tampon.data(), tampon.size(), sortie.get())) texte += tampon.data();
    // release() takes the stream from the pointer, so that it is closed once, here, where the exit
    // status can be checked.
    ASSERT_EQ(::pclose(sortie.release()), 0) << texte;
    ASSERT_TRUE(texte.ends_with("\n")) << texte;
    // The search starts before the final newline. With "a\nbc\n", 5 characters long, it starts at
    // 3 and finds the newline at 1: debut is 2, and the 5 - 1 - 2 = 2 characters from there are
    // "bc".
    const std::size_t debut = texte.rfind('\n', texte.size() - 2) + 1;  // npos + 1: a single line
    const std::string derniere = texte.substr(debut, texte.size() - 1 - debut);
    ASSERT_TRUE(tabloire::protocole::LireEmpreinte(derniere)) << texte;
    struct stat etat {};
    ASSERT_EQ(::stat((d.chemin() / "ecran.cle.pem").c_str(), &etat), 0);
    // The mask drops the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(etat.st_mode & 0777, 0600u) << "only its owner reads the key";

    // The fingerprint here is the one the script printed, not one the test worked out. Finding it
    // again in the screen's log below shows that both compute the same value.
    essai::Certificat c{d.chemin() / "ecran.pem", d.chemin() / "ecran.cle.pem", derniere};
    auto serveur = demarrer({&c, false, {{"atelier", "secret"}, {"autre", "secret"}}});
    ASSERT_NE(serveur->portMachines(), 0);
    EXPECT_TRUE(serveur->attendreLigne("certificat d'empreinte SHA-256 " + derniere, 100ms));
    auto epinglee = configuration(serveur->portMachines(), {commande("vrai", {"true"})});
    epinglee.Empreinte = derniere;
    auto verifiee = configuration(serveur->portMachines(), {commande("aussi", {"true"})}, "autre");
    verifiee.CA = c.certificat.string();
    essai::AgentEssai a(epinglee);
    essai::AgentEssai b(verifiee);
    EXPECT_TRUE(declaree(*serveur, "vrai"));
    EXPECT_TRUE(declaree(*serveur, "aussi", "autre")) << (b.lignes().empty() ? "" : b.lignes().back());
}

// What the agent trusts, against the certificate the screen shows.
enum class Preuve { empreinte, empreinteContigue, autorite, autoriteEtrangere, empreinteEtrangere };

// One row: the certificate the screen shows, what the agent trusts, and whether they agree. hote
// comes last because it has a default that most rows keep.
struct CasEpinglage {
    const char* nom;
    Preuve preuve;
    bool signeParLAutorite;  // the screen's certificate signed by the test's CA, else self-signed
    std::vector<std::string> noms;
    std::vector<std::string> adresses;
    bool admis;
    const char* journalAgent;  // what the agent logs when it is not admitted
    const char* hote = "127.0.0.1";  // how the agent names the screen
};
void PrintTo(const CasEpinglage& c, std::ostream* os) { *os << c.nom; }
// GoogleTest builds the test's name from this and accepts only letters, digits and underscores,
// each name once in a table, hence rows named in a single word.
std::string nomEpinglage(const testing::TestParamInfo<CasEpinglage>& i) { return i.param.nom; }

class Epinglage : public testing::TestWithParam<CasEpinglage> {};

// Rows that expect admission go as far as a press and its outcome, then return. The others go on
// to check both sides: the agent's log for the reason, the screen's registry and log for the
// absence of any greeting.
TEST_P(Epinglage, TheAgentSendsItsTokenOnlyToTheScreenItVerified) {
    const auto& cas = GetParam();
    essai::DossierTemporaire d;
    essai::OptionsCertificat ca;
    ca.autorite = true;
    // The authorities carry no names or addresses: they are never served to the agent, and only
    // those of the screen's own certificate are under test.
    ca.noms = {};
    ca.adresses = {};
    const auto autorite = essai::certificat(d.chemin(), "autorite", ca);
    // It signs nothing the screen shows. It is there to be trusted wrongly, as a CA file in one
    // row and by its fingerprint in another.
    const auto etrangere = essai::certificat(d.chemin(), "etrangere", ca);
    essai::OptionsCertificat o;
    o.noms = cas.noms;
    o.adresses = cas.adresses;
    const auto certificat = essai::certificat(d.chemin(), "ecran", o, cas.signeParLAutorite ? &autorite : nullptr);
    auto serveur = demarrer({&certificat});
    ASSERT_NE(serveur->portMachines(), 0);

    auto c = configuration(serveur->portMachines(), {commande("vrai", {"true"})});
    c.Ecran = std::string(cas.hote) + ":" + std::to_string(serveur->portMachines());
    switch (cas.preuve) {
        case Preuve::empreinte: c.Empreinte = certificat.empreinte; break;
        // The same fingerprint in its other spelling, without colons and in lower case: "0A:FF"
        // becomes "0aff". The cast to unsigned char is needed because tolower is undefined for a
        // negative char.
        case Preuve::empreinteContigue: {
            std::string e;
            for (char x : certificat.empreinte) {
                if (x != ':') e.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(x))));
            }
            c.Empreinte = e;
            break;
        }
        case Preuve::autorite: c.CA = autorite.certificat.string(); break;
        case Preuve::autoriteEtrangere: c.CA = etrangere.certificat.string(); break;
        case Preuve::empreinteEtrangere: c.Empreinte = etrangere.empreinte; break;
    }
    essai::AgentEssai a(c);
    if (cas.admis) {
        ASSERT_TRUE(declaree(*serveur, "vrai"));
        EXPECT_EQ(appuyer(*serveur, "vrai"), 202);
        EXPECT_EQ(issue(*serveur, "vrai"), "fait");
        return;
    }
    // Retried on its back-off, every time refused before a token went out.
    ASSERT_TRUE(essai::attendre([&] { return compter(a.lignes(), "nouvelle tentative dans") >= 3; }, 5000ms));
    EXPECT_TRUE(a.aEcrit(cas.journalAgent)) << (a.lignes().empty() ? "" : a.lignes().back());
    EXPECT_FALSE(a.aEcrit("accueillie"));
    auto m = machine(*serveur, "atelier");
    // The machine may be missing from the view or be there as configured. What must not appear is
    // a connection or a recorded refusal, as either would mean that a greeting had been read.
    EXPECT_FALSE(m && (m->Joignable || !m->Refus.empty())) << "the registry never saw a greeting";
    const auto lignes = serveur->lignes();
    EXPECT_EQ(compter(lignes, "refusée"), 0u);
    EXPECT_EQ(compter(lignes, "machines : poignée de main TLS avec 127.0.0.1:"), 1u) << "once for this peer and reason";
    EXPECT_NE(appuyer(*serveur, "vrai"), 202) << "no key to press";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Epinglage,
    testing::Values(
        CasEpinglage{"empreinteParPaires", Preuve::empreinte, false, {"localhost"}, {"127.0.0.1"}, true, ""},
        CasEpinglage{"empreinteContigueMinuscules", Preuve::empreinteContigue, false, {}, {}, true, ""},
        // A pinned certificate is trusted whatever names it carries.
        CasEpinglage{"empreinteSansNoms", Preuve::empreinte, false, {}, {}, true, ""},
        CasEpinglage{"autorite", Preuve::autorite, true, {"localhost"}, {"127.0.0.1"}, true, ""},
        CasEpinglage{"empreinteDUnAutre", Preuve::empreinteEtrangere, false, {"localhost"}, {"127.0.0.1"}, false,
                     "pas celle attendue"},
        CasEpinglage{"autoriteEtrangere", Preuve::autoriteEtrangere, true, {"localhost"}, {"127.0.0.1"}, false,
                     "certificat de l'écran refusé"},
        CasEpinglage{"autoriteAutreAdresse", Preuve::autorite, true, {"ecran.atelier"}, {"10.0.0.7"}, false,
                     "certificat de l'écran refusé : l'adresse 127.0.0.1 n'y figure pas"},
        CasEpinglage{"autoriteParSonNom", Preuve::autorite, true, {"localhost"}, {}, true, "", "localhost"},
        CasEpinglage{"autoriteAutreNom", Preuve::autorite, true, {"ecran.atelier"}, {"127.0.0.1"}, false,
                     "certificat de l'écran refusé : il n'est pas au nom de \"localhost\"", "localhost"},
        CasEpinglage{"autoriteCertificatAutoSigne", Preuve::autorite, false, {"localhost"}, {"127.0.0.1"}, false,
                     "certificat de l'écran refusé"}),
    nomEpinglage);

// A screen of its own at the agent's address, with another certificate: it
// would welcome the agent and press its key at once. It never gets a byte.
class EcranImposteur {
public:
    // The thread starts last: the certificate is loaded and the accept task queued by then, so
    // run() finds work and doesn't return at once. An exception that leaves the task is turned
    // into a test failure, since nobody waits for its result.
    explicit EcranImposteur(const essai::Certificat& c) {
        ssl_.use_certificate_chain_file(c.certificat.string());
        ssl_.use_private_key_file(c.cle.string(), asio::ssl::context::pem);
        asio::co_spawn(io_, accepter(), [](std::exception_ptr e) {
            if (e) ADD_FAILURE() << "the impostor's task ended on an exception";
        });
        fil_ = std::thread([this] { io_.run(); });
    }
    // The acceptor belongs to the thread that runs io_, so its closing is posted there instead of
    // done from here. stop() ends run() even while the task waits in a read, and the join keeps
    // the members alive until the thread is done with them.
    ~EcranImposteur() {
        asio::post(io_, [this] {
            boost::system::error_code ignore;
            accepteur_.close(ignore);
            io_.stop();
        });
        fil_.join();
    }
    unsigned short port() const { return port_; }
    int tentatives() const { return tentatives_; }
    // Copies under the lock, as the other thread may be appending at that moment.
    std::string recu() const {
        std::lock_guard g(mu_);
        return recu_;
    }

private:
    // Serves one connection at a time: the next accept waits until the current peer has failed its
    // handshake or closed. Errors come back as values through as_tuple, so a peer that hangs up
    // moves the loop on instead of ending the task with an exception.
    asio::awaitable<void> accepter() {
        for (;;) {
            auto [ec, s] = co_await accepteur_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Counted before the handshake, so that the attempts an agent breaks off over the
            // certificate count too: those are the ones the test waits for.
            ++tentatives_;
            asio::ssl::stream<asio::ip::tcp::socket> f(std::move(s), ssl_);
            auto [poignee] = co_await f.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            // An agent that rejects the certificate ends up here, before anything is sent to it or
            // read from it.
            if (poignee) continue;
            // The welcome and the press leave in a single write, so an agent that skipped the
            // check would have the order to run "piege" at once, without another exchange.
            const std::string lignes = "{\"type\":\"bienvenue\",\"protocole\":1}\n{\"type\":\"appui\",\"numero\":1,\"touche\":\"piege\"}\n";
            co_await asio::async_write(f, asio::buffer(lignes), asio::as_tuple(asio::use_awaitable));
            std::array<char, 4096> tampon;
            for (;;) {
                auto [erreur, n] = co_await f.async_read_some(asio::buffer(tampon), asio::as_tuple(asio::use_awaitable));
                if (erreur) break;
                // Taken after the wait and released at the end of each turn, so the lock is never
                // held while the task is suspended and recu() can't be blocked by a silent peer.
                std::lock_guard g(mu_);
                recu_.append(tampon.data(), n);
            }
        }
    }

    asio::io_context io_{1};
    asio::ssl::context ssl_{asio::ssl::context::tls_server};
    // Port 0 lets the system choose a free one. port_ reads it back from the acceptor, so it must
    // stay declared after it.
    asio::ip::tcp::acceptor accepteur_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    unsigned short port_ = accepteur_.local_endpoint().port();
    std::atomic<int> tentatives_{0};
    mutable std::mutex mu_;
    std::string recu_;
    std::thread fil_;
};

TEST(Tls, AnImpostorScreenNeverGetsTheTokenAndNoCommandRuns) {
    essai::DossierTemporaire d;
    const auto vrai = essai::certificat(d.chemin(), "ecran");
    const auto faux = essai::certificat(d.chemin(), "imposteur");
    EcranImposteur imposteur(faux);
    const fs::path trace = d.chemin() / "piege";
    auto c = configuration(imposteur.port(), {commande("piege", {"touch", trace.string()})});
    c.Empreinte = vrai.empreinte;
    essai::AgentEssai a(c);
    // Waiting for several attempts also covers the retries: an agent that gave way after a first
    // refusal would be caught by the checks that follow.
    ASSERT_TRUE(essai::attendre([&] { return imposteur.tentatives() >= 3; }, 5000ms)) << "retried on its back-off";
    EXPECT_TRUE(a.aEcrit("le certificat de l'écran a l'empreinte " + faux.empreinte + ", pas celle attendue " + vrai.empreinte));
    EXPECT_FALSE(a.aEcrit("accueillie"));
    EXPECT_EQ(imposteur.recu(), "") << "not one byte of the protocol, the token least of all";
    // The absence of a command can't be waited for, so this leaves a short while in which a
    // wrongly started one would have created its file.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(trace));
}

struct CasClair {
    const char* nom;
    bool clairAdmis;
};
void PrintTo(const CasClair& c, std::ostream* os) { *os << c.nom; }
std::string nomClair(const testing::TestParamInfo<CasClair>& i) { return i.param.nom; }

class PairEnClair : public testing::TestWithParam<CasClair> {};

// Both agents run at once against one port, and the one in TLS must be admitted in both rows. Only
// the fate of the one in clear depends on the setting.
TEST_P(PairEnClair, IsRefusedWithTlsOnUnlessTheSettingAllowsIt) {
    const auto& cas = GetParam();
    essai::DossierTemporaire d;
    const auto certificat = essai::certificat(d.chemin(), "ecran");
    auto serveur = demarrer({&certificat, cas.clairAdmis, {{"atelier", "secret"}, {"chiffree", "secret"}}});
    ASSERT_NE(serveur->portMachines(), 0);
    // The same port speaks TLS to one machine and, maybe, clear to the other.
    auto tls = configuration(serveur->portMachines(), {commande("tls", {"true"})}, "chiffree");
    tls.Empreinte = certificat.empreinte;
    essai::AgentEssai chiffree(tls);
    essai::AgentEssai clair(configuration(serveur->portMachines(), {commande("vrai", {"true"})}));
    ASSERT_TRUE(declaree(*serveur, "tls", "chiffree"));
    if (cas.clairAdmis) {
        ASSERT_TRUE(declaree(*serveur, "vrai"));
        EXPECT_EQ(appuyer(*serveur, "vrai"), 202);
        EXPECT_EQ(issue(*serveur, "vrai"), "fait");
        EXPECT_TRUE(serveur->attendreLigne("machines : TLS et en clair, certificat", 100ms));
        return;
    }
    // The refusal is sent in clear, in the protocol's own form, so an agent without TLS can read
    // the reason and log it instead of seeing a bare disconnection.
    ASSERT_TRUE(essai::attendre([&] { return clair.aEcrit("refus de l'écran : l'écran exige TLS"); }, 5000ms))
        << (clair.lignes().empty() ? "" : clair.lignes().back());
    EXPECT_TRUE(serveur->attendreLigne("machines : 127.0.0.1:", 100ms));
    ASSERT_TRUE(essai::attendre([&] { return compter(clair.lignes(), "nouvelle tentative dans") >= 3; }, 5000ms));
    // Once for this peer, and once more at most: the machine in TLS, from
    // the same address, was admitted in between.
    EXPECT_LE(compter(serveur->lignes(), "refusée : en clair, l'écran exige TLS"), 2u);
    auto m = machine(*serveur, "atelier");
    EXPECT_FALSE(m && m->Joignable);
    EXPECT_TRUE(machine(*serveur, "chiffree")->Joignable);
}

INSTANTIATE_TEST_SUITE_P(Table, PairEnClair,
                         testing::Values(CasClair{"refuseParDefaut", false}, CasClair{"admisParLeReglage", true}),
                         nomClair);

// A certificate or key the screen cannot use: its start-up line says why,
// the machines port stays closed, HTTP serves.
struct CasDemarrage {
    // The test body compares this name to choose what to spoil, so it is more than a label: a row
    // whose name matches no comparison would start the screen with a usable certificate.
    const char* nom;
    // A fragment of the start-up line, looked for in the whole of it. Where it gives a file name,
    // it also checks that the line blames the right one of the two files.
    const char* attendu;
};
void PrintTo(const CasDemarrage& c, std::ostream* os) { *os << c.nom; }
std::string nomDemarrage(const testing::TestParamInfo<CasDemarrage>& i) { return i.param.nom; }

class DemarrageTls : public testing::TestWithParam<CasDemarrage> {};

TEST_P(DemarrageTls, TheMachinesPortStaysClosedAndHttpServes) {
    const std::string cas = GetParam().nom;
    essai::DossierTemporaire d;
    essai::OptionsCertificat o;
    if (cas == "expire") {
        // Offsets that make a validity period already over: it began 48 hours ago and ended 24
        // hours ago. The other branch puts the same 24-hour span in the future.
        o.debut = -std::chrono::hours(48);
        o.fin = -std::chrono::hours(24);
    } else if (cas == "pasEncoreValable") {
        o.debut = std::chrono::hours(24);
        o.fin = std::chrono::hours(48);
    }
    const auto certificat = essai::certificat(d.chemin(), "ecran", o);
    const auto autre = essai::certificat(d.chemin(), "autre");
    // A copy, so that each case changes one path and leaves the rest usable: the line then has a
    // single cause to name.
    essai::Certificat utilise = certificat;
    if (cas == "cleDUnAutre") utilise.cle = autre.cle;
    if (cas == "certificatIntrouvable") utilise.certificat = d.chemin() / "absent.pem";
    if (cas == "cleIntrouvable") utilise.cle = d.chemin() / "absente.pem";
    if (cas == "certificatQuiNEnEstPasUn" || cas == "cleQuiNEnEstPasUne") {
        const fs::path faux = d.chemin() / "faux.pem";
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the server reads it. The PEM markers are right and the body isn't a certificate;
        // used as the key, the file doesn't hold one either.
        std::ofstream(faux) << "-----BEGIN CERTIFICATE-----\nbonjour\n-----END CERTIFICATE-----\n";
        (cas == "certificatQuiNEnEstPasUn" ? utilise.certificat : utilise.cle) = faux;
    }
    // A well-formed PEM file of the wrong kind: being readable isn't enough, it must hold a
    // certificate.
    if (cas == "cleEnPlaceDuCertificat") utilise.certificat = certificat.cle;
    if (cas == "certificatSansCle") utilise.cle.clear();
    if (cas == "cleSansCertificat") utilise.certificat.clear();
    if (cas == "cleIllisible") ::chmod(utilise.cle.c_str(), 0);

    auto serveur = demarrer({&utilise});
    auto ligne = serveur->attendreLigne("machines : port fermé — ", 1000ms);
    // Must stop the test when the line is missing, as the next check dereferences it.
    ASSERT_TRUE(ligne);
    EXPECT_NE(ligne->find(GetParam().attendu), std::string::npos) << *ligne;
    EXPECT_EQ(serveur->portMachines(), 0);
    // The refusal concerns the machines port alone: the page's server must have started in spite
    // of it.
    auto vue = essai::requete(serveur->port(), "GET", "/api/vue");
    ASSERT_TRUE(vue);
    EXPECT_EQ(vue->statut, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DemarrageTls,
    testing::Values(CasDemarrage{"expire", "CERTIFICAT_MACHINES "}, CasDemarrage{"pasEncoreValable", " : valable à partir du "},
                    CasDemarrage{"cleDUnAutre", "autre.cle.pem n'est pas la clé du certificat "},
                    CasDemarrage{"certificatIntrouvable", "CERTIFICAT_MACHINES "},
                    CasDemarrage{"cleIntrouvable", "absente.pem : introuvable"},
                    CasDemarrage{"certificatQuiNEnEstPasUn", "faux.pem : pas de certificat PEM lisible"},
                    CasDemarrage{"cleQuiNEnEstPasUne", "faux.pem : pas de clé privée PEM lisible sans mot de passe"},
                    CasDemarrage{"cleEnPlaceDuCertificat", "ecran.cle.pem : pas de certificat PEM lisible"},
                    CasDemarrage{"certificatSansCle", "CERTIFICAT_MACHINES sans CLE_MACHINES"},
                    CasDemarrage{"cleSansCertificat", "CLE_MACHINES sans CERTIFICAT_MACHINES"}),
    nomDemarrage);

// The handshake is held to the greeting's deadline (300 ms here): a client
// that sends nothing, or starts its handshake and stops, is cut then, one
// that sends garbage at once; meanwhile the port serves a machine.
TEST(Tls, HandshakeGarbageAndSilentClientsAreCutOnTimeWhileThePortServesOthers) {
    essai::DossierTemporaire d;
    const auto certificat = essai::certificat(d.chemin(), "ecran");
    auto serveur = demarrer({&certificat});
    const auto port = serveur->portMachines();
    ASSERT_NE(port, 0);
    // Taken before the first connection opens, so the time measured at the end can't come out
    // shorter than the wait of any client.
    const auto debut = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<essai::Connexion>> muets, lents;
    for (int i = 0; i < 4; ++i) muets.push_back(std::make_unique<essai::Connexion>(port));
    for (int i = 0; i < 4; ++i) {
        lents.push_back(std::make_unique<essai::Connexion>(port));
        // A record header and the start of a ClientHello, then nothing.
        lents.back()->envoyer(std::string("\x16\x03\x01\x00\xc8\x01\x00", 7));
    }
    essai::Connexion garbage(port);
    // The header announces 8 bytes and 9 follow, so the record is complete: the server can judge
    // it straight away and has nothing to wait for.
    garbage.envoyer(std::string("\x16\x03\x01\x00\x08", 5) + "n'importe");
    // The limit is below the 300 ms deadline, so a port that closed only on the deadline would
    // fail here.
    EXPECT_TRUE(garbage.fermeeParLePair(250ms)) << "garbage is refused at once, not on the deadline";

    auto c = configuration(port, {commande("vrai", {"true"})});
    c.Empreinte = certificat.empreinte;
    essai::AgentEssai a(c);
    ASSERT_TRUE(declaree(*serveur, "vrai")) << "served beside the clients that hold the port";
    for (auto* groupe : {&muets, &lents}) {
        for (auto& m : *groupe) EXPECT_TRUE(m->fermeeParLePair(3000ms));
    }
    const auto duree = std::chrono::steady_clock::now() - debut;
    // Measured once all eight are closed, so it bounds the last of them: a port that cut them all
    // on sight would get here too early.
    EXPECT_GE(duree, 300ms) << "not before the deadline";
    EXPECT_TRUE(serveur->attendreLigne("machines : poignée de main TLS avec 127.0.0.1:", 100ms));
    EXPECT_EQ(appuyer(*serveur, "vrai"), 202);
    EXPECT_EQ(issue(*serveur, "vrai"), "fait");
}

// The first bytes of a connection on a TLS port that refuses peers in clear:
// what the peer gets back, what the log says; the port then serves a machine.
enum class Retour { rien, refus, alerte };

struct CasOctets {
    const char* nom;
    // A std::string and not a plain pointer, because several rows contain zero bytes and their
    // length has to be kept.
    std::string octets;
    Retour retour;
    const char* journal;  // a line that contains it, or none when empty
};
void PrintTo(const CasOctets& c, std::ostream* os) { *os << c.nom; }
std::string nomOctets(const testing::TestParamInfo<CasOctets>& i) { return i.param.nom; }

class PremiersOctets : public testing::TestWithParam<CasOctets> {};

TEST_P(PremiersOctets, AreSortedAndThePortGoesOnServing) {
    const auto& cas = GetParam();
    essai::DossierTemporaire d;
    const auto certificat = essai::certificat(d.chemin(), "ecran");
    auto serveur = demarrer({&certificat});
    const auto port = serveur->portMachines();
    ASSERT_NE(port, 0);
    {
        // The block closes this connection before the agent starts, so what follows tests the port
        // after the peer has gone.
        essai::Connexion pair(port);
        if (!cas.octets.empty()) pair.envoyer(cas.octets);
        std::string recu;
        bool fin = false;
        // Reads in slices of 200 ms until the peer closes. The limit makes a port that never
        // closes fail on the check of fin, rather than hang the test.
        const auto limite = std::chrono::steady_clock::now() + 3s;
        while (!fin && std::chrono::steady_clock::now() < limite) recu += pair.lire(200ms, &fin);
        EXPECT_TRUE(fin) << "closed within the greeting's deadline";
        switch (cas.retour) {
            case Retour::rien: EXPECT_EQ(recu, ""); break;
            case Retour::refus: {
                ASSERT_FALSE(recu.empty());
                // Parses all that was received, so the refusal must be one JSON message and
                // nothing more: text after it would make the parse throw.
                auto m = json::parse(recu);
                EXPECT_EQ(m["type"], "refus");
                EXPECT_EQ(m["raison"], "l'écran exige TLS : configurer « empreinte » ou « ca »");
                break;
            }
            case Retour::alerte:
                ASSERT_FALSE(recu.empty());
                EXPECT_EQ(static_cast<unsigned char>(recu[0]), 0x15) << "a TLS alert record";
                break;
        }
    }
    if (*cas.journal) {
        EXPECT_TRUE(serveur->attendreLigne(cas.journal, 1000ms));
    }
    auto c = configuration(port, {commande("vrai", {"true"})});
    c.Empreinte = certificat.empreinte;
    essai::AgentEssai a(c);
    ASSERT_TRUE(declaree(*serveur, "vrai"));
    if (!*cas.journal) {
        // Looked at once the agent is admitted, so the screen has had time to write about the
        // first peer. One that connects and sends nothing must leave no line at all.
        EXPECT_EQ(compter(serveur->lignes(), "machines : 127.0.0.1"), 0u);
        EXPECT_EQ(compter(serveur->lignes(), "poignée de main"), 0u);
    }
}

// The lengths matter. "enregistrementTronque" announces 0x30 = 48 bytes and sends 6, so it waits
// for the deadline, while "pasUnHello" sends its 4 in full and is answered at once. In
// "helloTls10Seul" the record's 0x2d = 45 bytes are 6 + 32 + 7, and the 0x29 = 41 inside are those
// less the 4-byte handshake header: well formed, it is refused for its version alone.
INSTANTIATE_TEST_SUITE_P(
    Table, PremiersOctets,
    testing::Values(
        CasOctets{"rien", "", Retour::rien, ""},
        CasOctets{"bonjourEnClair", R"({"type":"bonjour","protocole":1,"machine":"atelier","jeton":"secret"})" "\n",
                  Retour::refus, "machines : 127.0.0.1:"},
        CasOctets{"requeteHttp", "GET / HTTP/1.1\r\nHost: ecran\r\n\r\n", Retour::rien,
                  "ni TLS ni ligne du protocole (premier octet 0x47)"},
        CasOctets{"blancAvantLaLigne", " {\"type\":\"bonjour\"}\n", Retour::rien, "(premier octet 0x20)"},
        CasOctets{"octetNul", std::string("\0\0\0\0", 4), Retour::rien, "(premier octet 0x00)"},
        CasOctets{"helloSslv2", std::string("\x80\x2e\x01\x03\x01\x00\x15", 7), Retour::rien, "(premier octet 0x80)"},
        CasOctets{"alerteTls", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), Retour::rien, "(premier octet 0x15)"},
        CasOctets{"enTeteSeul", std::string("\x16", 1), Retour::rien, "poignée de main inachevée dans le délai"},
        CasOctets{"enregistrementTronque", std::string("\x16\x03\x01\x00\x30\x01\x00\x00\x2c\x03\x03", 11), Retour::rien,
                  "poignée de main inachevée dans le délai"},
        CasOctets{"pasUnHello", std::string("\x16\x03\x01\x00\x04", 5) + "abcd", Retour::alerte, "poignée de main TLS avec"},
        CasOctets{"longueurEnorme", std::string("\x16\x03\x01\xff\xff", 5) + std::string(64, 'x'), Retour::alerte,
                  "poignée de main TLS avec"},
        // Not even a record of a known version: nothing is answered.
        CasOctets{"versionInconnue", std::string("\x16\x09\x09\x00\x04", 5) + "abcd", Retour::rien,
                  "poignée de main TLS avec"},
        // A ClientHello that offers TLS 1.0 only, below what the screen speaks.
        CasOctets{"helloTls10Seul",
                  std::string("\x16\x03\x01\x00\x2d\x01\x00\x00\x29\x03\x01", 11) + std::string(32, 'r') +
                      std::string("\x00\x00\x02\x00\x2f\x01\x00", 7),
                  Retour::alerte, "poignée de main TLS avec"}),
    nomOctets);

// One host that makes the port refuse it as fast as it can, with two kinds
// of first bytes: a line for each kind, then one an interval with the count
// of those left out. The journal's own rate limit then never drops the lines
// that matter.
TEST(Tls, AHostRefusedAgainAndAgainIsLoggedOncePerKindAnInterval) {
    essai::DossierTemporaire d;
    const auto certificat = essai::certificat(d.chemin(), "ecran");
    // Built by hand rather than by demarrer(), which has no way to change the durations.
    auto s = std::make_unique<essai::ServeurEssai>();
    tabloire::machines::Durees durees = essai::dureesServeurAgent();
    // Long enough for the 400 connections below to fit in one interval, yet short enough to be
    // waited out afterwards.
    durees.journalRefus = 3s;
    s->brancherMachines({{"atelier", "secret"}}, durees);
    s->parametres.configuration.certificatMachines = certificat.certificat.string();
    s->parametres.configuration.cleMachines = certificat.cle.string();
    s->demarrer();
    const auto port = s->portMachines();
    ASSERT_NE(port, 0);
    const auto debut = std::chrono::steady_clock::now();
    for (int i = 0; i < 400; ++i) {
        essai::Connexion c(port, "127.0.0.1", "127.0.0.2");
        // Odd turns send "G", which is 0x47, and even ones 0x15: 200 of each kind. They alternate,
        // so a log that compared only with the previous refusal would write a line every time.
        c.envoyer(i % 2 ? std::string("G") : std::string("\x15", 1));
        // Waiting for the close makes the refusals follow one another, each dealt with before the
        // next connection opens.
        EXPECT_TRUE(c.fermeeParLePair(1000ms));
    }
    // Past the interval a second line for each kind would be due, and the exact counts below would
    // no longer hold.
    ASSERT_LT(std::chrono::steady_clock::now() - debut, durees.journalRefus) << "the flood outlasted the interval";
    EXPECT_EQ(compter(s->lignes(), "machines : 127.0.0.2:"), 2u);
    EXPECT_EQ(compter(s->lignes(), "ni TLS ni ligne du protocole (premier octet 0x47)"), 1u);
    EXPECT_EQ(compter(s->lignes(), "fermée : alerte TLS sans poignée de main (premier octet 0x15)"), 1u);
    // Sleeps for what remains of the interval, plus a margin: after a flood of 1 s, 3 - 1 + 0.1 =
    // 2.1 s.
    std::this_thread::sleep_for(durees.journalRefus - (std::chrono::steady_clock::now() - debut) + 100ms);
    {
        essai::Connexion c(port, "127.0.0.1", "127.0.0.2");
        c.envoyer("G");
        EXPECT_TRUE(c.fermeeParLePair(1000ms));
    }
    // Of the 200 refusals for 0x47 the first was logged and 199 were held back. The count comes
    // out with the next refusal of that kind, which is why one more connection was needed after
    // the wait.
    EXPECT_TRUE(s->attendreLigne("(premier octet 0x47) (199 autres semblables depuis"));
    // Meanwhile a real machine, from another address, is served.
    auto c = configuration(port, {commande("vrai", {"true"})});
    c.Empreinte = certificat.empreinte;
    essai::AgentEssai a(c);
    EXPECT_TRUE(declaree(*s, "vrai"));
}

// An agent set for TLS that reaches a screen in clear: the screen says so,
// rather than letting it wait for a welcome that never comes.
TEST(Tls, AnAgentInTlsOnAClearPortIsNamedInTheLog) {
    essai::DossierTemporaire d;
    const auto certificat = essai::certificat(d.chemin(), "ecran");
    // An empty Ecran has no certificate, so the port opens in clear, while the fingerprint set
    // below puts the agent in TLS.
    auto serveur = demarrer({});
    ASSERT_NE(serveur->portMachines(), 0);
    auto c = configuration(serveur->portMachines(), {commande("vrai", {"true"})});
    c.Empreinte = certificat.empreinte;
    essai::AgentEssai a(c);
    EXPECT_TRUE(serveur->attendreLigne("fermée : poignée de main TLS sur un port en clair", 3000ms));
    // The agent's side of the same meeting: the screen closes without a TLS answer, and the agent
    // must log that as a failed handshake.
    EXPECT_TRUE(essai::attendre([&] { return a.aEcrit("TLS : connexion fermée pendant la poignée de main"); }, 3000ms))
        << (a.lignes().empty() ? "" : a.lignes().back());
}

// TLS 1.2 with the suites that are AEADs only: no CBC, no SHA-1 MAC.
struct CasSuite {
    const char* nom;
    const char* suites;  // the client's offer, TLS 1.2 at most
    bool admise;
};
void PrintTo(const CasSuite& c, std::ostream* os) { *os << c.nom; }

class Suites : public testing::TestWithParam<CasSuite> {};

// Drives OpenSSL directly instead of using the agent, because the test has to choose the one suite
// that the client offers.
TEST_P(Suites, TheScreenSpeaksTls12WithAeadSuitesOnly) {
    essai::DossierTemporaire d;
    const auto certificat = essai::certificat(d.chemin(), "ecran");
    auto serveur = demarrer({&certificat});
    ASSERT_NE(serveur->portMachines(), 0);
    essai::Connexion c(serveur->portMachines());
    ASSERT_TRUE(c.ouverte());
    timeval t{3, 0};
    ::setsockopt(c.descripteur(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> contexte(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // The suite list set below governs TLS 1.2 and earlier. Without this ceiling both sides could
    // settle on TLS 1.3, whose suites are set apart, and the refused rows would connect.
    SSL_CTX_set_max_proto_version(contexte.get(), TLS1_2_VERSION);
    // Returns 1 only if the library knows a suite in the list, so a refused row can't pass for
    // having had nothing to offer.
    ASSERT_EQ(SSL_CTX_set_cipher_list(contexte.get(), GetParam().suites), 1);
    // The certificate is self-signed and isn't the subject here: leaving it unchecked makes the
    // suite the only thing that can decide.
    SSL_CTX_set_verify(contexte.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(contexte.get()), SSL_free);
    // The SSL object uses the descriptor without owning it: the connection c still closes it.
    SSL_set_fd(ssl.get(), c.descripteur());
    const bool admise = SSL_connect(ssl.get()) == 1;
    EXPECT_EQ(admise, GetParam().admise);
    if (admise) {
        EXPECT_EQ(std::string(SSL_get_version(ssl.get())), "TLSv1.2");
    }
}

// All the suites authenticate with ECDSA, so the admitted rows need the test certificate to have a
// key of that type. The refused ones keep the same key exchange and signature and change only the
// cipher and its MAC, so the refusal comes from those.
INSTANTIATE_TEST_SUITE_P(
    Table, Suites,
    testing::Values(CasSuite{"aesGcm", "ECDHE-ECDSA-AES128-GCM-SHA256", true},
                    CasSuite{"aesGcm256", "ECDHE-ECDSA-AES256-GCM-SHA384", true},
                    CasSuite{"chacha20", "ECDHE-ECDSA-CHACHA20-POLY1305", true},
                    CasSuite{"cbcSha1", "ECDHE-ECDSA-AES128-SHA", false},
                    CasSuite{"cbcSha256", "ECDHE-ECDSA-AES128-SHA256", false},
                    CasSuite{"cbcSha384", "ECDHE-ECDSA-AES256-SHA384", false}),
    [](const testing::TestParamInfo<CasSuite>& i) { return std::string(i.param.nom); });

}  // namespace
