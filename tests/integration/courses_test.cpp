// Presses raced against machines that drop at the worst moment: one that
// resets its connection while presses are being written to it, one that
// stops reading until a press's write deadline passes, one that resets right
// after its greeting. The server must live on, answer every press with 202 or
// a 409 that says the machine is out of reach, and leave alone what others
// hold: a machine that stays connected and the pushed state. In clear and over
// TLS, since the two take different paths when a write fails.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attente.hpp"
#include "certificats.hpp"
#include "client_http.hpp"
#include "machine_essai.hpp"
#include "serveur_essai.hpp"

namespace {

using namespace std::chrono_literals;
using essai::attendre;
using nlohmann::json;

// A connection to the machines port, in clear or over TLS (the certificate is
// not checked: the screen is the one under test), that a test can reset.
class Pair {
public:
    // `reception`: the receive buffer, set before connecting so that the
    // window offered is that small from the start (0: the system's).
    Pair(unsigned short port, SSL_CTX* tls, int reception = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (reception > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &reception, sizeof reception);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Every wait bounded: a blocking read or handshake gives up after 2 s.
        timeval t{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        // The handshake's last message and the greeting go at once, as the
        // agent sends them, not a delayed acknowledgement apart.
        int oui = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &oui, sizeof oui);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            fermer();
            return;
        }
        if (tls) {
            ssl_ = SSL_new(tls);
            SSL_set_fd(ssl_, fd_);
            if (SSL_connect(ssl_) != 1) fermer();
        }
    }
    ~Pair() { fermer(); }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    bool ouvert() const { return fd_ >= 0; }

    bool envoyer(const json& m) {
        const std::string l = m.dump() + "\n";
        if (fd_ < 0) return false;
        if (ssl_) return SSL_write(ssl_, l.data(), static_cast<int>(l.size())) == static_cast<int>(l.size());
        return ::send(fd_, l.data(), l.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(l.size());
    }

    // One line, or nothing within the socket's 2 s.
    std::optional<std::string> ligne() {
        while (fd_ >= 0) {
            if (auto fin = tampon_.find('\n'); fin != std::string::npos) {
                std::string l = tampon_.substr(0, fin);
                tampon_.erase(0, fin + 1);
                return l;
            }
            char o[4096];
            const int n = ssl_ ? SSL_read(ssl_, o, sizeof o) : static_cast<int>(::recv(fd_, o, sizeof o, 0));
            if (n <= 0) return std::nullopt;
            tampon_.append(o, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

    // A reset, not a close: no FIN, no TLS alert, unread bytes dropped.
    void remettreAZero() {
        if (fd_ < 0) return;
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        fermer();
    }

    int descripteur() const { return fd_; }

    void fermer() {
        if (ssl_) SSL_free(ssl_);
        ssl_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::string tampon_;
};

json bonjour(const std::string& nom, const std::string& jeton) {
    return json{{"type", "bonjour"}, {"protocole", 1}, {"machine", nom}, {"jeton", jeton}};
}

json declaration(const std::string& id) { return json{{"type", "touches"}, {"touches", {essai::touche(id)}}}; }

// Presses from several clients at once, each on a connection it keeps,
// each answer sorted as it comes.
class Pressions {
public:
    Pressions(unsigned short port, std::string machine, std::string touche, int clients) {
        for (int i = 0; i < clients; ++i) {
            fils_.emplace_back([this, port, machine, touche] {
                const std::string demande = essai::texteRequete(
                    "POST", "/touche", json{{"machine", machine}, {"touche", touche}}.dump(), essai::enteteJSON, false);
                std::optional<essai::Connexion> c;
                while (!arret_) {
                    if (!c || !c->ouverte()) c.emplace(port);
                    std::optional<essai::Reponse> r;
                    if (c->envoyer(demande)) r = c->lireReponse(5000ms);
                    if (!r) c.reset();
                    noter(r, machine, touche);
                }
            });
        }
    }
    ~Pressions() { arreter(); }

    void arreter() {
        arret_ = true;
        for (auto& f : fils_) {
            if (f.joinable()) f.join();
        }
    }

    // Answers other than 202, a 409 that says why the machine is out of
    // reach, or a 400 for the key not declared yet.
    std::vector<std::string> inattendues() const {
        std::lock_guard v(mu_);
        return inattendues_;
    }
    std::map<int, int> statuts() const {
        std::lock_guard v(mu_);
        return statuts_;
    }

private:
    void noter(const std::optional<essai::Reponse>& r, const std::string& machine, const std::string& touche) {
        std::lock_guard v(mu_);
        if (!r) {
            inattendues_.push_back("pas de réponse");
            return;
        }
        ++statuts_[r->statut];
        const bool attendue = r->statut == 202 ||
                              (r->statut == 409 && r->corps.starts_with("machine injoignable : ") &&
                               r->corps.size() > std::string("machine injoignable : \n").size()) ||
                              (r->statut == 400 && r->corps == "touche inconnue : " + machine + " / " + touche + "\n");
        if (!attendue && inattendues_.size() < 20) inattendues_.push_back(std::to_string(r->statut) + " " + r->corps);
    }

    mutable std::mutex mu_;
    std::map<int, int> statuts_;
    std::vector<std::string> inattendues_;
    std::atomic<bool> arret_{false};
    std::vector<std::thread> fils_;
};

struct Mode {
    const char* nom;
    bool tls;
};

class Courses : public testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        tabloire::machines::Durees d = essai::dureesCourtes();
        d.Bonjour = 2s;
        d.Ecriture = 200ms;
        d.Silence = 60s;  // the witness says nothing all along
        s.brancherMachines({{"atelier", "secret"}, {"temoin", "t"}}, d);
        if (GetParam().tls) {
            certificat = essai::certificat(dossier.chemin(), "ecran");
            s.parametres.configuration.certificatMachines = certificat.certificat.string();
            s.parametres.configuration.cleMachines = certificat.cle.string();
            contexte = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_verify(contexte, SSL_VERIFY_NONE, nullptr);
        }
        s.demarrer();
        // What others hold, and must still hold after the race.
        auto r = essai::requete(s.port(), "POST", "/etat", R"({"Fenetres":[{"Projet":"gardé"}]})", essai::enteteJSON);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->statut, 204);
        temoin = std::make_unique<Pair>(s.portMachines(), contexte);
        ASSERT_TRUE(temoin->envoyer(bonjour("temoin", "t")));
        ASSERT_TRUE(temoin->ligne());
        ASSERT_TRUE(temoin->envoyer(declaration("garde")));
        ASSERT_TRUE(attendre([&] { return touches("temoin") == 1; }));
    }
    void TearDown() override {
        temoin.reset();
        if (contexte) SSL_CTX_free(contexte);
    }

    std::size_t touches(const std::string& nom) const {
        for (const auto& m : s.app().machines()->Vue()) {
            if (m.Nom == nom && m.Joignable && m.Touches) return m.Touches->size();
        }
        return 0;
    }

    // The server is alive, the records hold, the witness and the pushed state are untouched.
    void verifierIntact() {
        auto sante = essai::requete(s.port(), "GET", "/sante");
        ASSERT_TRUE(sante) << "the server stopped answering";
        EXPECT_EQ(sante->statut, 200);
        EXPECT_EQ(touches("temoin"), 1u) << "the machine that stayed connected lost its connection or its keys";
        EXPECT_EQ(s.app().depot().Lire().etat->Fenetres.value().at(0).Projet, "gardé");
        EXPECT_EQ(s.app().machines()->Incoherence(), std::nullopt);
        // The witness still gets its presses.
        auto r = essai::requete(s.port(), "POST", "/touche", R"({"machine":"temoin","touche":"garde"})", essai::enteteJSON);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statut, 202);
        bool recu = false;
        for (int i = 0; i < 10 && !recu; ++i) {
            auto l = temoin->ligne();
            if (!l) break;
            recu = json::parse(*l)["type"] == "appui";
        }
        EXPECT_TRUE(recu) << "the witness's press never arrived";
    }

    essai::ServeurEssai s;
    essai::DossierTemporaire dossier;
    essai::Certificat certificat;
    SSL_CTX* contexte = nullptr;
    std::unique_ptr<Pair> temoin;
};

TEST_P(Courses, PressesWhileTheMachineResetsItsConnection) {
    Pressions pressions(s.port(), "atelier", "cafe", 4);
    const auto fin = std::chrono::steady_clock::now() + 1500ms;
    int tours = 0;
    while (std::chrono::steady_clock::now() < fin) {
        Pair p(s.portMachines(), contexte);
        if (!p.envoyer(bonjour("atelier", "secret")) || !p.ligne()) continue;
        p.envoyer(declaration("cafe"));
        std::this_thread::sleep_for(20ms);
        p.remettreAZero();
        ++tours;
    }
    pressions.arreter();
    EXPECT_GT(tours, 5);
    EXPECT_EQ(pressions.inattendues(), std::vector<std::string>{});
    EXPECT_GT(pressions.statuts()[409], 0) << "no press met a machine out of reach: the race did not happen";
    verifierIntact();
}

TEST_P(Courses, PressesToAMachineThatStopsReadingPastTheWriteDeadline) {
    // A small window: the screen's writes block soon.
    Pair p(s.portMachines(), contexte, 4096);
    ASSERT_TRUE(p.envoyer(bonjour("atelier", "secret")));
    ASSERT_TRUE(p.ligne());
    ASSERT_TRUE(p.envoyer(declaration("cafe")));
    ASSERT_TRUE(attendre([&] { return touches("atelier") == 1; }));
    {
        Pressions pressions(s.port(), "atelier", "cafe", 8);
        // Until the writes fail past their deadline and the machine is
        // dropped: a few thousand presses fill the screen's send buffer.
        EXPECT_TRUE(attendre([&] { return touches("atelier") == 0; }, 20000ms))
            << "the machine was never dropped: " << pressions.statuts()[202] << " presses accepted";
        std::this_thread::sleep_for(200ms);  // presses meet the machine out of reach
        pressions.arreter();
        EXPECT_EQ(pressions.inattendues(), std::vector<std::string>{});
        EXPECT_GT(pressions.statuts()[409], 0);
        EXPECT_LT(pressions.statuts()[202], 10000) << "presses queued for a machine that does not read";
    }
    verifierIntact();
}

TEST_P(Courses, MachinesThatResetRightAfterTheirGreeting) {
    Pressions pressions(s.port(), "atelier", "cafe", 2);
    for (int i = 0; i < 200; ++i) {
        Pair p(s.portMachines(), contexte);
        p.envoyer(bonjour("atelier", "secret"));
        // Now before the screen reads the greeting, now while it writes its
        // welcome: the reset lands on every step (a TLS screen reads it
        // later, after the handshake's last work).
        const std::chrono::microseconds pas = GetParam().tls ? 500us : 100us;
        std::this_thread::sleep_for(pas * (i % 20));
        p.remettreAZero();
    }
    pressions.arreter();
    EXPECT_EQ(pressions.inattendues(), std::vector<std::string>{});
    // Some were welcomed, and all have ended.
    EXPECT_TRUE(s.attendreLigne("machines : \"atelier\" déconnectée"));
    EXPECT_TRUE(attendre([&] { return touches("atelier") == 0; }));
    verifierIntact();
}

INSTANTIATE_TEST_SUITE_P(Modes, Courses, testing::Values(Mode{"clair", false}, Mode{"tls", true}),
                         [](const testing::TestParamInfo<Mode>& i) { return std::string(i.param.nom); });

}  // namespace
