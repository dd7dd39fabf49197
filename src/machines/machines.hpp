#pragma once
// The registry of the remote machines that may connect to the screen: the token
// list, admission and connection life, the keys and key states they declare,
// their icons, the presses made on the screen (appuis.cpp) and the view the
// page reads. The rules and the records are `Regles` (regles.hpp); `Registre`
// feeds it what the sockets and timers bring and carries out its decisions.
//
// One lock, `mu_`, guards the rules, the connections and the deadlines; it is
// never held while waiting, and `prevenir` (which wakes the pages) is always
// called after it is released.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "machines/protocole/protocole.hpp"
#include "plateforme/erreur.hpp"
#include "plateforme/horloge.hpp"
#include "plateforme/journal.hpp"
#include "plateforme/json/json.hpp"
#include "plateforme/sourdine.hpp"

namespace tabloire::protocole {
class Connexion;
struct ServeurTls;
}

namespace tabloire::machines {

struct Regles;
struct Decisions;
using Lien = std::uint64_t;

// Machine name → token.
using Jetons = std::map<std::string, std::string>;

// Parses JETONS_MACHINES: "name=token;name=token", blanks around each part
// ignored, empty entries skipped, the later token of a repeated name kept.
plateforme::Resultat<Jetons> LireJetons(std::string_view s);

// Every text from a machine that reaches the page: at most 200 characters,
// the first 199 followed by "…".
std::string borner(std::string_view s);

// The first 16 hexadecimal digits of the SHA-256 of a PNG.
std::string empreinte(const plateforme::json::Octets& png);

// Where a press made on the screen stands.
enum class Etape { depose, pris, fait, echoue, sansNouvelles };
constexpr auto textesDe(Etape) {
    using namespace std::string_view_literals;
    return std::array{std::pair{Etape::depose, "depose"sv}, std::pair{Etape::pris, "pris"sv},
                      std::pair{Etape::fait, "fait"sv},     std::pair{Etape::echoue, "echoue"sv},
                      std::pair{Etape::sansNouvelles, "sans-nouvelles"sv}};
}

inline const plateforme::ErreurNommee ErrInconnue{"touche inconnue"};
inline const plateforme::ErreurNommee ErrInjoignable{"machine injoignable"};

struct Durees {
    std::chrono::nanoseconds Bonjour = std::chrono::seconds(5);       // for the greeting line
    std::chrono::nanoseconds Battement = std::chrono::seconds(15);    // heartbeat period
    std::chrono::nanoseconds Silence = std::chrono::seconds(45);      // longest silence of a machine
    std::chrono::nanoseconds Pris = std::chrono::seconds(5);          // for a press to be taken in hand
    std::chrono::nanoseconds Application = std::chrono::seconds(15);  // outcome of an "application" key
    std::chrono::nanoseconds Marge = std::chrono::seconds(5);         // added to a "commande" key's delay
    std::chrono::nanoseconds Ecriture = std::chrono::seconds(5);      // every write to a machine
    // How long a finished press shows on its key: done, failed or without news.
    std::chrono::nanoseconds montreFait = std::chrono::seconds(2);
    std::chrono::nanoseconds montreEchec = std::chrono::seconds(6);
    // A peer's repeated refusal is logged at most this often, per kind
    // (plateforme::Sourdine); the pages are woken by refusals at most this often.
    std::chrono::nanoseconds journalRefus = std::chrono::minutes(1);
    std::chrono::nanoseconds reveilRefus = std::chrono::seconds(1);
};
inline const Durees DureesParDefaut{};

// The view of one key, as the page reads it and GET /api/vue sends it: the
// kind, the last outcome and the press's step in their wire texts
// (`texte` of GenreTouche, IssueAppui, Etape; the page reads them back with `lire`).
struct Touche {
    std::string ID;
    std::string Libelle;
    std::string Genre;
    std::string Emoji;
    std::string Icone;  // fingerprint of the PNG, empty without one
    bool Confirmer = false;
    bool Ouverte = false;
    bool EnCours = false;
    std::string Dernier;
    std::string DernierDetail;
    std::chrono::nanoseconds DernierAge{0};
    std::string Retour;  // step of the press while it shows, else empty
    std::string RetourDetail;
};

// The view of one machine.
struct Machine {
    std::string Nom;
    bool Joignable = false;
    std::chrono::nanoseconds Depuis{-1};  // since the last admission or disconnection; -1 ns: never admitted
    std::string Erreur;
    std::string Refus;
    std::optional<std::vector<Touche>> Touches;  // absent: no key declared
};

constexpr auto champsJSON(const Touche*) {
    using namespace plateforme::json;
    return std::tuple{champ("ID", &Touche::ID),
                      champ("Libelle", &Touche::Libelle),
                      champ("Genre", &Touche::Genre),
                      champ("Emoji", &Touche::Emoji),
                      champ("Icone", &Touche::Icone),
                      champ("Confirmer", &Touche::Confirmer),
                      champ("Ouverte", &Touche::Ouverte),
                      champ("EnCours", &Touche::EnCours),
                      champ("Dernier", &Touche::Dernier),
                      champ("DernierDetail", &Touche::DernierDetail),
                      champ("DernierAge", &Touche::DernierAge),
                      champ("Retour", &Touche::Retour),
                      champ("RetourDetail", &Touche::RetourDetail)};
}

constexpr auto champsJSON(const Machine*) {
    using namespace plateforme::json;
    return std::tuple{champ("Nom", &Machine::Nom),       champ("Joignable", &Machine::Joignable),
                      champ("Depuis", &Machine::Depuis), champ("Erreur", &Machine::Erreur),
                      champ("Refus", &Machine::Refus),   champ("Touches", &Machine::Touches)};
}

class Registre {
public:
    // `horloge` dates admissions, outcomes and presses; the deadlines run on
    // the I/O context's own timers.
    Registre(Jetons jetons, std::function<void()> prevenir, boost::asio::any_io_executor ex,
             plateforme::Journal& journal, Durees durees = DureesParDefaut,
             plateforme::HorlogeMurale horloge = plateforme::horlogeMuraleSysteme());
    ~Registre();
    Registre(const Registre&) = delete;
    Registre& operator=(const Registre&) = delete;

    const Durees durees;
    const plateforme::HorlogeMurale horloge;

    // Serves the listener until accepting fails; gives that failure. With
    // `tls`, each connection is sorted and its handshake run within the
    // greeting's deadline.
    boost::asio::awaitable<plateforme::Erreur> Servir(boost::asio::ip::tcp::acceptor ecouteur,
                                                      std::shared_ptr<protocole::ServeurTls> tls = nullptr);

    // Presses key `id` of machine `nom`: the press's number, or an error that
    // wraps ErrInconnue or ErrInjoignable.
    boost::asio::awaitable<plateforme::Resultat<std::uint64_t>> Appuyer(std::string nom, std::string id);

    // The PNG of a fingerprint, held by some machine's declaration; null when none.
    std::shared_ptr<const plateforme::json::Octets> Icone(std::string_view empreinte) const;

    // Every machine record, by name in byte order, at one instant.
    std::vector<Machine> Vue() const;

    // Why the records are inconsistent, nothing when they hold: at most 60
    // keys a machine, icons and fingerprints that match one for one, presses
    // and states of declared keys only, none left unfinished on a machine out
    // of reach, each press's deadline armed while it waits (Regles::incoherence).
    // For the tests.
    plateforme::Echec Incoherence() const;

private:
    // Carries out `d` in order, without the lock; the failure of a welcome's
    // or a press's write, if any.
    boost::asio::awaitable<plateforme::Echec> executer(Decisions d);
    // The deadlines of `d`, armed or withdrawn with mu_ held, so that they
    // follow the rules' order.
    void minuter(const Decisions& d);
    void echoir(std::uint64_t numero, Etape attendue, const std::shared_ptr<boost::asio::steady_timer>& minuterie);

    boost::asio::awaitable<void> accueillir(boost::asio::ip::tcp::socket socket,
                                            std::shared_ptr<protocole::ServeurTls> tls);
    // A line a peer can make the screen write at will: limited per `cle`.
    void noter(const std::string& cle, std::string ligne);
    // Tells the pages of a refusal's change, at most once each `reveilRefus`.
    void prevenirApresRefus();
    boost::asio::awaitable<std::string> ecouter(Lien lien, protocole::Connexion& c, protocole::Lecteur& l);
    boost::asio::awaitable<void> battre(Lien lien);
    // The connection `lien` while it is a machine's, else null.
    std::shared_ptr<protocole::Connexion> connexion(Lien lien);

    const std::function<void()> prevenir_;
    boost::asio::any_io_executor ex_;
    plateforme::Journal& journal_;
    // The connections whose greeting is being read (Portes), shared with
    // their places, which the I/O context's teardown destroys after the registry.
    struct Guichet;
    class PlaceAccueil;
    PlaceAccueil entrer(const std::string& pair, int descripteur);
    std::shared_ptr<Guichet> guichet_;
    plateforme::Sourdine sourdine_;

    std::mutex muReveil_;  // the coalesced wake-ups of refusals
    bool reveilDu_ = false;
    std::chrono::steady_clock::time_point dernierReveil_{};
    boost::asio::steady_timer reveil_;

    mutable std::mutex mu_;
    std::unique_ptr<Regles> regles_;
    std::map<Lien, std::shared_ptr<protocole::Connexion>> connexions_;  // open, greeted connections
    std::map<std::uint64_t, std::shared_ptr<boost::asio::steady_timer>> echeances_;  // press → its deadline
};

std::unique_ptr<Registre> NouveauRegistre(Jetons jetons, std::function<void()> prevenir,
                                          boost::asio::any_io_executor ex, plateforme::Journal& journal,
                                          Durees durees = DureesParDefaut,
                                          plateforme::HorlogeMurale horloge = plateforme::horlogeMuraleSysteme());

}  // namespace tabloire::machines
