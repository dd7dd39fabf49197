#pragma once
// The line protocol spoken with the remote machines, version 1: one compact
// JSON object per line, over TCP.
//
// The framing and the checks are plain functions of bytes and records
// (`DecoupeurLignes`, `LireMessage`, `ligneDe`, `VerifierTouches`); `Lecteur`
// only moves bytes from a socket. Lines go out through the connection's
// single writer (connexion.hpp), one `ligneDe` per write.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "plateforme/enumeration.hpp"
#include "plateforme/erreur.hpp"
#include "plateforme/json/json.hpp"

namespace tabloire::protocole {

class Flux;  // flux.hpp

inline constexpr std::int64_t Version = 1;

inline constexpr std::size_t tailleInitiale = 64 * 1024;          // the reader's first buffer
inline constexpr std::size_t tailleMaximale = 6 * 1024 * 1024;    // a line and its end, at most
inline const plateforme::ErreurNommee ErrLigneTropLongue{"ligne de plus de 6291456 octets"};

inline constexpr std::size_t touchesMaximum = 60;
inline constexpr std::size_t pngMaximum = 64 * 1024;

// The type of a message: its "type" member.
enum class TypeMessage { bonjour, bienvenue, refus, touches, etat, battement, appui, compteRendu };
constexpr auto textesDe(TypeMessage) {
    using T = TypeMessage;
    using namespace std::string_view_literals;
    return std::array{std::pair{T::bonjour, "bonjour"sv},         std::pair{T::bienvenue, "bienvenue"sv},
                      std::pair{T::refus, "refus"sv},             std::pair{T::touches, "touches"sv},
                      std::pair{T::etat, "etat"sv},               std::pair{T::battement, "battement"sv},
                      std::pair{T::appui, "appui"sv},             std::pair{T::compteRendu, "compte_rendu"sv}};
}

// What a machine reports of a press ("issue" of "compte_rendu"), and the
// outcome of a key's last run ("issue" of "dernier": "fait" or "echoue").
enum class IssueAppui { pris, fait, echoue };
constexpr auto textesDe(IssueAppui) {
    using namespace std::string_view_literals;
    return std::array{std::pair{IssueAppui::pris, "pris"sv}, std::pair{IssueAppui::fait, "fait"sv},
                      std::pair{IssueAppui::echoue, "echoue"sv}};
}

// What a key does: start an application, or run a command within a delay.
enum class GenreTouche { application, commande };
constexpr auto textesDe(GenreTouche) {
    using namespace std::string_view_literals;
    return std::array{std::pair{GenreTouche::application, "application"sv},
                      std::pair{GenreTouche::commande, "commande"sv}};
}

struct Icone {
    std::string Emoji;
    plateforme::json::Octets PNG;
};

struct Touche {
    std::string ID;
    std::string Libelle;
    plateforme::Nomme<GenreTouche> Genre;
    protocole::Icone Icone;
    std::int64_t Delai = 0;  // seconds, for a "commande" key
    bool Confirmer = false;
};

struct Issue {
    plateforme::Nomme<IssueAppui> Issue;
    std::string Detail;
    std::int64_t Age = 0;  // seconds since that outcome
};

// The one record of every message type; each type fills some fields.
struct Message {
    plateforme::Nomme<TypeMessage> Type;
    std::int64_t Protocole = 0;
    std::string Machine;
    std::string Jeton;
    std::string Raison;
    std::vector<protocole::Touche> Touches;
    std::string Erreur;
    std::string ID;
    std::optional<bool> Ouverte;
    std::optional<bool> EnCours;
    std::optional<protocole::Issue> Dernier;
    std::uint64_t Numero = 0;
    std::string Touche;
    plateforme::Nomme<IssueAppui> Issue;
    std::string Detail;
};

constexpr auto champsJSON(const Icone*) {
    using namespace plateforme::json;
    return std::tuple{champ("emoji", &Icone::Emoji, omisSiVide), champ("png", &Icone::PNG, omisSiVide)};
}

constexpr auto champsJSON(const Touche*) {
    using namespace plateforme::json;
    return std::tuple{champ("id", &Touche::ID),           champ("libelle", &Touche::Libelle),
                      champ("genre", &Touche::Genre),     champ("icone", &Touche::Icone),
                      champ("delai", &Touche::Delai, omisSiVide), champ("confirmer", &Touche::Confirmer, omisSiVide)};
}

constexpr auto champsJSON(const Issue*) {
    using namespace plateforme::json;
    return std::tuple{champ("issue", &Issue::Issue), champ("detail", &Issue::Detail, omisSiVide),
                      champ("age", &Issue::Age, omisSiVide)};
}

constexpr auto champsJSON(const Message*) {
    using namespace plateforme::json;
    return std::tuple{champ("type", &Message::Type),
                      champ("protocole", &Message::Protocole, omisSiVide),
                      champ("machine", &Message::Machine, omisSiVide),
                      champ("jeton", &Message::Jeton, omisSiVide),
                      champ("raison", &Message::Raison, omisSiVide),
                      champ("touches", &Message::Touches, omisSiVide),
                      champ("erreur", &Message::Erreur, omisSiVide),
                      champ("id", &Message::ID, omisSiVide),
                      champ("ouverte", &Message::Ouverte, omisSiVide),
                      champ("en_cours", &Message::EnCours, omisSiVide),
                      champ("dernier", &Message::Dernier, omisSiVide),
                      champ("numero", &Message::Numero, omisSiVide),
                      champ("touche", &Message::Touche, omisSiVide),
                      champ("issue", &Message::Issue, omisSiVide),
                      champ("detail", &Message::Detail, omisSiVide)};
}

// One line, decoded: the message, or "message illisible : …".
plateforme::Resultat<Message> LireMessage(std::string_view ligne);

// The line of a message: compact JSON, HTML-safe, ended by "\n".
std::string ligneDe(const Message& m);

// Splits a byte stream into lines, in a buffer that starts at 64 KiB and
// doubles up to 6 MiB; a line that does not fit, with its end, is refused
// without reading more of it.
class DecoupeurLignes {
public:
    DecoupeurLignes();

    // The next complete line, without its "\n" nor a "\r" before it; valid
    // until the next call.
    std::optional<std::string_view> ligne();
    // Room for the next read; empty when the buffer holds 6 MiB without a line end.
    std::pair<char*, std::size_t> place();
    void recu(std::size_t n);
    // The bytes of an unfinished line (taken away by the call).
    std::string reste();
    // Gives a grown buffer back once it holds little; invalidates the last line.
    void reduire();
    std::size_t capacite() const { return tampon_.size(); }

private:
    std::vector<char> tampon_;
    std::size_t debut_ = 0;    // first byte not yet handed out
    std::size_t fin_ = 0;      // end of the bytes received
    std::size_t examine_ = 0;  // bytes before this one hold no line end
};

// What a read gives.
struct Lecture {
    enum class Genre { message, fin, delai, reseau, illisible, tropLongue };
    Genre genre = Genre::message;
    Message message;        // Genre::message
    plateforme::Erreur erreur;  // the other genres but fin
};

// A line reader over one connection, with a deadline on each read. The bytes
// of an unfinished line at the end of the stream or at a failure still make a
// last line; the end or the failure comes with the next read.
class Lecteur {
public:
    explicit Lecteur(boost::asio::ip::tcp::socket& socket);
    explicit Lecteur(Flux& flux);  // in clear or over TLS
    boost::asio::awaitable<Lecture> Lire(std::chrono::steady_clock::time_point echeance);

private:
    boost::asio::ip::tcp::socket* socket_ = nullptr;  // one of the two
    Flux* flux_ = nullptr;
    boost::asio::steady_timer minuterie_;
    DecoupeurLignes decoupeur_;
    std::optional<Lecture> apres_;  // the end or failure held back behind a last line
};

bool EstPNG(const plateforme::json::Octets& b);

// Nothing for an acceptable machine name, else why it is not.
plateforme::Echec VerifierNom(std::string_view nom);

// Nothing for an acceptable key list, else the first faulty key and why.
plateforme::Echec VerifierTouches(const std::vector<Touche>& touches);
plateforme::Echec verifierTouche(const Touche& t);

}  // namespace tabloire::protocole
