#pragma once
// A small blocking HTTP/1.1 client over plain sockets, with a deadline on every
// wait, for the tests: it can also send malformed requests and read streams.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace essai {

using namespace std::chrono_literals;

struct Reponse {
    int statut = 0;
    std::string raison;
    std::map<std::string, std::string> entetes;  // names in lower case
    std::string corps;

    std::string entete(const std::string& nom) const;
    bool aEntete(const std::string& nom) const;
};

// One TCP connection to 127.0.0.1 (or another address) with deadlines.
class Connexion {
public:
    // From `source` when given (an IPv4 address of the loopback, say
    // 127.0.0.2, to stand for another host), else as the system chooses.
    explicit Connexion(unsigned short port, const std::string& hote = "127.0.0.1", const std::string& source = {});
    ~Connexion();
    Connexion(const Connexion&) = delete;
    Connexion& operator=(const Connexion&) = delete;
    Connexion(Connexion&& autre) noexcept;

    bool ouverte() const { return fd_ >= 0; }
    bool envoyer(std::string_view octets);
    // Reads what arrives within the delay; empty when nothing came. `fin` tells
    // that the peer closed the connection.
    std::string lire(std::chrono::milliseconds delai, bool* fin = nullptr);
    // Reads one whole response (length, chunked or up to the close).
    std::optional<Reponse> lireReponse(std::chrono::milliseconds delai = 5000ms, bool tete = false);
    // Reads the headers of a response and leaves the body to `lireMorceau`.
    std::optional<Reponse> lireEntetes(std::chrono::milliseconds delai = 5000ms);
    // One chunk of a chunked body; empty on a deadline or the final chunk.
    std::optional<std::string> lireMorceau(std::chrono::milliseconds delai);
    // One line ended by "\n" (without it), or nothing within the delay.
    std::optional<std::string> lireLigne(std::chrono::milliseconds delai);
    // True when the peer closes (or resets) the connection within the delay.
    bool fermeeParLePair(std::chrono::milliseconds delai);
    void fermer();
    int descripteur() const { return fd_; }

private:
    bool remplir(std::chrono::steady_clock::time_point limite);
    std::optional<std::string> ligne(std::chrono::steady_clock::time_point limite);
    std::optional<std::string> octets(std::size_t n, std::chrono::steady_clock::time_point limite);

    int fd_ = -1;
    std::string tampon_;
    bool finRecue_ = false;
};

// The text of a request, with Host and, when given, Content-Length.
std::string texteRequete(std::string_view methode, std::string_view chemin, std::string_view corps = {},
                         const std::vector<std::pair<std::string, std::string>>& entetes = {},
                         bool fermer = true);

// A request for GET /sante whose header has `champs` fields and exactly
// `taille` bytes (its blank line included when it is `complet`), spread
// evenly over fields of one name ("x: vvv…").
inline std::string enteteDe(std::size_t champs, std::size_t taille, bool complet = true) {
    std::string t = "GET /sante HTTP/1.1\r\n";
    const std::size_t pourChamps = taille - t.size() - (complet ? 2 : 0);
    for (std::size_t i = 0; i < champs; ++i) {
        const std::size_t longueur = pourChamps / champs + (i == 0 ? pourChamps % champs : 0);
        t.append("x: ").append(longueur - 5, 'v').append("\r\n");
    }
    if (complet) t.append("\r\n");
    return t;
}

// The header of a JSON body.
inline const std::vector<std::pair<std::string, std::string>> enteteJSON{{"Content-Type", "application/json"}};

// One request on a fresh connection.
std::optional<Reponse> requete(unsigned short port, std::string_view methode, std::string_view chemin,
                               std::string_view corps = {},
                               const std::vector<std::pair<std::string, std::string>>& entetes = {},
                               std::chrono::milliseconds delai = 5000ms);

// A server-sent event stream opened with GET /flux.
class Flux {
public:
    explicit Flux(unsigned short port, std::chrono::milliseconds delai = 5000ms);
    const Reponse& entetes() const { return entetes_; }
    bool ouvert() const { return ouvert_; }
    // The next block of the stream (an event or a comment, up to its empty line),
    // or nothing within the delay.
    std::optional<std::string> suivant(std::chrono::milliseconds delai);
    // Every block that arrives within the delay.
    std::vector<std::string> tout(std::chrono::milliseconds delai);
    void fermer() { connexion_.fermer(); }
    // True when the server ends the stream by closing the connection within the delay.
    bool fermeParLeServeur(std::chrono::milliseconds delai) { return connexion_.fermeeParLePair(delai); }

private:
    Connexion connexion_;
    Reponse entetes_;
    bool ouvert_ = false;
    std::string reste_;
};

inline constexpr std::string_view evenementEtat = "event: etat\ndata: 1\n\n";
inline constexpr std::string_view battement = ": battement\n\n";

// A port of 127.0.0.1 that nobody listens on right now.
unsigned short portLibre();

}  // namespace essai
