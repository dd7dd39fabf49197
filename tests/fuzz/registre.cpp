// The machine registry's conversation after admission, over real loopback TCP:
// a client greets as "atelier", then sends the input's lines ('\n'-separated)
// one by one; a line that starts with byte 0x01 is a press on the screen
// instead, its next byte choosing the key among those the view shows. The
// first byte sets the press deadlines and display times to 0 (they fire at
// the next turn) or to an hour (never): the run is deterministic. After each
// line the I/O context runs until nothing is ready (a loopback write lands in
// the peer's buffer at once), and what holds is checked: the registry's own
// invariants (`Incoherence`), a view that encodes and reads back the same,
// only known lines sent to the machine, each "appui" one of the accepted
// presses. A cut connection is greeted again, four times at most.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "machines/machines.hpp"
#include "machines/protocole/protocole.hpp"
#include "commun.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view nom = "atelier";
constexpr int reconnexionsMaximum = 4;

using fuzz::faute;

// Runs whatever is ready until nothing is.
void pomper(asio::io_context& io) {
    for (int tours = 0; tours < 100000; ++tours) {
        io.restart();
        if (io.poll() == 0) return;
    }
    faute("le registre ne se calme jamais");
}

// The machine's end: a plain blocking socket, read without waiting.
struct Client {
    int fd = -1;
    std::string recu;
    bool coupe = false;

    explicit Client(unsigned short port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) faute("socket", std::strerror(errno));
        // Closed with a reset: no TIME_WAIT left behind by hundreds of runs a second.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            // libFuzzer's timer may interrupt it: the connection goes on, wait for it.
            if (errno != EINTR) faute("connect", std::strerror(errno));
            pollfd p{fd, POLLOUT, 0};
            while (::poll(&p, 1, -1) < 0) {
                if (errno != EINTR) faute("poll", std::strerror(errno));
            }
            int erreur = 0;
            socklen_t taille = sizeof erreur;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &erreur, &taille);
            if (erreur != 0) faute("connect", std::strerror(erreur));
        }
    }
    ~Client() { ::close(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void envoyer(std::string_view octets) {
        while (!octets.empty()) {
            ssize_t n = ::send(fd, octets.data(), octets.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                coupe = true;
                return;
            }
            octets.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void vider() {
        char tampon[16384];
        for (;;) {
            ssize_t n = ::recv(fd, tampon, sizeof tampon, MSG_DONTWAIT);
            if (n > 0) {
                recu.append(tampon, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) coupe = true;
            return;
        }
    }
    // The next whole line received.
    std::optional<std::string> ligne() {
        auto fin = recu.find('\n');
        if (fin == std::string::npos) return std::nullopt;
        std::string l = recu.substr(0, fin);
        recu.erase(0, fin + 1);
        return l;
    }
};

struct Essai {
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    plateforme::Journal journal{[](std::string_view) {},
                                [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000)); }};
    std::unique_ptr<machines::Registre> registre;
    unsigned short port = 0;
    std::unique_ptr<Client> client;
    int connexions = 0;
    std::map<std::uint64_t, std::string> acceptes;  // presses accepted: number → key
    std::size_t appuisRecus = 0;

    explicit Essai(std::uint8_t reglage) {
        auto choix = [reglage](int bit) -> std::chrono::nanoseconds {
            return (reglage >> bit) & 1 ? std::chrono::nanoseconds(1h) : std::chrono::nanoseconds(0);
        };
        machines::Durees d;
        d.Pris = choix(0);
        d.Application = choix(1);
        d.Marge = choix(2);
        d.montreFait = choix(3);
        d.montreEchec = choix(4);
        registre = std::make_unique<machines::Registre>(
            machines::Jetons{{std::string(nom), "secret"}}, [] {}, io->get_executor(), journal, d,
            [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000)); });
        asio::ip::tcp::acceptor ecoute(*io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = ecoute.local_endpoint().port();
        asio::co_spawn(*io, registre->Servir(std::move(ecoute)), [](std::exception_ptr e, plateforme::Erreur) {
            if (e) faute("Servir a levé une exception");
        });
    }

    // A fresh connection and its greeting, which must be welcomed at once.
    void saluer() {
        if (client) recevoir();
        client = std::make_unique<Client>(port);
        ++connexions;
        client->envoyer(R"({"type":"bonjour","protocole":1,"machine":"atelier","jeton":"secret"})"
                        "\n");
        pomper(*io);
        client->vider();
        auto l = client->ligne();
        auto m = l ? protocole::LireMessage(*l) : plateforme::Resultat<protocole::Message>(plateforme::Erreur("rien"));
        if (!m || m->Type != "bienvenue" || m->Protocole != protocole::Version) faute("accueil manqué", l ? *l : "rien");
        recevoir();
    }

    // What the machine received: known lines only, each press one the screen accepted.
    void recevoir() {
        client->vider();
        while (auto l = client->ligne()) {
            auto m = protocole::LireMessage(*l);
            if (!m) faute("ligne illisible reçue", *l);
            if (m->Type == "appui") {
                auto a = acceptes.find(m->Numero);
                if (a == acceptes.end() || a->second != m->Touche) faute("appui inattendu", *l);
                ++appuisRecus;
            } else if (m->Type == "refus") {
                if (m->Raison.empty()) faute("refus sans raison", *l);
            } else if (m->Type != "battement") {
                faute("ligne d'un type inattendu", *l);
            }
        }
    }

    std::vector<machines::Touche> touches() const {
        for (auto& m : registre->Vue()) {
            if (m.Nom == nom && m.Touches) return *m.Touches;
        }
        return {};
    }

    void appuyer(std::string_view choix) {
        auto t = touches();
        std::string id;
        if (!t.empty()) {
            id = t[static_cast<std::uint8_t>(choix.empty() ? 0 : choix[0]) % t.size()].ID;
        } else {
            id = std::string(choix.empty() ? std::string_view{} : choix.substr(1));
        }
        auto appui = [](Essai* soi, std::string touche) -> asio::awaitable<void> {
            auto r = co_await soi->registre->Appuyer(std::string(nom), touche);
            if (r) {
                if (*r == 0 || soi->acceptes.count(*r)) faute("numéro d'appui", touche);
                soi->acceptes[*r] = touche;
            } else if (r.erreur().texte().empty() ||
                       !(r.erreur().est(machines::ErrInconnue) || r.erreur().est(machines::ErrInjoignable))) {
                faute("refus d'appui", r.erreur().texte());
            }
        };
        asio::co_spawn(*io, appui(this, id), [](std::exception_ptr e) {
            if (e) faute("Appuyer a levé une exception");
        });
    }

    void verifier(bool relire = false) {
        if (auto e = registre->Incoherence()) faute("registre incohérent", e->texte());
        auto vue = registre->Vue();
        for (const auto& m : vue) {
            if (m.Touches && m.Touches->size() > protocole::touchesMaximum) faute("trop de touches montrées", m.Nom);
            std::vector<std::string_view> textes{m.Nom, m.Erreur, m.Refus};
            static const std::vector<machines::Touche> aucune;
            for (const auto& t : m.Touches ? *m.Touches : aucune) {
                if (!t.Retour.empty() && t.Retour != "depose" && t.Retour != "pris" && t.Retour != "fait" &&
                    t.Retour != "echoue" && t.Retour != "sans-nouvelles")
                    faute("retour inconnu", t.Retour);
                textes.insert(textes.end(), {t.ID, t.Libelle, t.Emoji, t.Dernier, t.DernierDetail, t.RetourDetail});
            }
            for (std::string_view t : textes) fuzz::texte(t);
        }
        if (!relire) return;  // the costly part, once at the end
        fuzz::relire(vue);
    }

    void finir() {
        recevoir();
        client.reset();
        pomper(*io);
        verifier(true);
        for (const auto& m : registre->Vue()) {
            if (m.Joignable) faute("machine encore joignable après la fermeture", m.Nom);
        }
        if (appuisRecus != acceptes.size()) faute("appui accepté jamais reçu");
        // Every pending task and timer goes with the I/O context, before the
        // registry they point to: none can run after it.
        io.reset();
        registre.reset();
    }
};

}  // namespace

// Every input opens connections with fresh 64 KiB buffers: with the default
// 256 MiB quarantine each one lands on new pages, and page faults take most
// of the time. 16 MiB still holds many inputs' worth of freed memory.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t n) {
    if (n == 0) return 0;
    std::string_view reste(reinterpret_cast<const char*>(octets) + 1, n - 1);
    Essai essai(octets[0]);
    essai.saluer();
    essai.verifier();
    while (!reste.empty()) {
        auto fin = reste.find('\n');
        std::string_view ligne = reste.substr(0, fin);
        reste = fin == std::string_view::npos ? std::string_view{} : reste.substr(fin + 1);
        if (!ligne.empty() && ligne[0] == '\x01') {
            essai.appuyer(ligne.substr(1));
        } else {
            if (essai.client->coupe) {
                if (essai.connexions > reconnexionsMaximum) break;
                essai.saluer();
            }
            std::string l(ligne);
            l.push_back('\n');
            essai.client->envoyer(l);
        }
        pomper(*essai.io);
        essai.recevoir();
        essai.verifier();
    }
    essai.finir();
    return 0;
}
