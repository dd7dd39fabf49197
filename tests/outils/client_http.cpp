/*
 * Drives a blocking TCP socket as an HTTP/1.1 client and builds the requests it sends. Bytes enter
 * through Connexion::remplir alone, which appends them to tampon_; the readers for lines, byte
 * counts and chunks cut their part off the front and leave the rest for the next call. They must
 * therefore be called in the order of the bytes on the wire: headers first, then the body. Public
 * readers turn their delay into an absolute deadline, so the several waits inside one call share
 * it. Flux builds on this: it reads the headers once, then joins chunks and cuts the text again at
 * blank lines.
 */
#include "client_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace essai {

using Horloge = std::chrono::steady_clock;

// The lookup lower-cases the name because lireEntetes stores lower-case keys; a key put in by hand
// with capitals would not be found.
std::string Reponse::entete(const std::string& nom) const {
    std::string bas = nom;
    std::transform(bas.begin(), bas.end(), bas.begin(), ::tolower);
    auto it = entetes.find(bas);
    return it == entetes.end() ? std::string{} : it->second;
}

// Tells a header with an empty value from an absent one: entete() gives an empty string for both.
bool Reponse::aEntete(const std::string& nom) const {
    std::string bas = nom;
    std::transform(bas.begin(), bas.end(), bas.begin(), ::tolower);
    return entetes.count(bas) > 0;
}

Connexion::Connexion(unsigned short port, const std::string& hote, const std::string& source) {
    bool v6 = hote.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // With TCP_NODELAY small writes leave at once, so a request sent in several pieces is not held
    // back waiting for acknowledgements.
    int un = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
    // The bind must come before connect, which would otherwise choose the local address. The port
    // stays 0 from the zeroed structure, so the system picks it.
    if (!source.empty() && !v6) {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &s.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
            fermer();
            return;
        }
    }
    int r;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, hote.c_str(), &a.sin6_addr);
        r = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, hote.c_str(), &a.sin_addr);
        r = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) fermer();
}

Connexion::~Connexion() { fermer(); }

// The source gives up its descriptor; otherwise its destructor would close the socket this object
// now uses.
Connexion::Connexion(Connexion&& autre) noexcept
    : fd_(autre.fd_), tampon_(std::move(autre.tampon_)), finRecue_(autre.finRecue_) {
    autre.fd_ = -1;
}

// Resetting to -1 lets this run twice, as it does when the destructor follows an explicit call.
// Bytes already in tampon_ stay readable.
void Connexion::fermer() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Connexion::envoyer(std::string_view octets) {
    while (!octets.empty()) {
        // send may accept only part: of 10 bytes it takes 4, the view moves on and 6 remain for
        // the next turn. MSG_NOSIGNAL turns a write to a closed peer into an error return instead
        // of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd_, octets.data(), octets.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        octets.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Does one successful read at most, and returns true only when bytes were added. False covers the
// deadline, a poll failure, a closed descriptor and the end of the stream; finRecue_ is what marks
// the last.
bool Connexion::remplir(Horloge::time_point limite) {
    if (fd_ < 0 || finRecue_) return false;
    for (;;) {
        // Recomputed on every turn, so an interrupted wait does not start the delay afresh. The
        // cast truncates toward zero: a deadline passed by 0.2 ms gives 0, not a negative count,
        // and poll still looks once without waiting. The loop in lire() relies on this.
        auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Horloge::now()).count();
        if (reste < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(reste));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char morceau[65536];
        ssize_t n = ::recv(fd_, morceau, sizeof morceau, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // the end, and later calls then return at once.
        if (n <= 0) {
            finRecue_ = true;
            return false;
        }
        tampon_.append(morceau, static_cast<std::size_t>(n));
        return true;
    }
}

std::string Connexion::lire(std::chrono::milliseconds delai, bool* fin) {
    auto limite = Horloge::now() + delai;
    // Waits only when nothing is left over from an earlier read.
    if (tampon_.empty()) remplir(limite);
    // Take what else is already there without waiting.
    while (remplir(Horloge::now())) {
    }
    if (fin) *fin = finRecue_;
    return std::exchange(tampon_, {});
}

// Bytes that arrive while waiting are kept in tampon_, so a reader can still take them after the
// close has been seen.
bool Connexion::fermeeParLePair(std::chrono::milliseconds delai) {
    auto limite = Horloge::now() + delai;
    while (!finRecue_ && Horloge::now() < limite) {
        // A false without finRecue_ cannot become a close by trying again; on a descriptor already
        // closed here the loop would spin until the deadline.
        if (!remplir(limite) && !finRecue_) break;
    }
    return finRecue_;
}

// Cuts at a bare "\n", so a "\r" before it stays: "ab\r\n" gives "ab\r". On a deadline the partial
// line remains in tampon_ for the next call.
std::optional<std::string> Connexion::lireLigne(std::chrono::milliseconds delai) {
    auto limite = Horloge::now() + delai;
    for (;;) {
        auto fin = tampon_.find('\n');
        if (fin != std::string::npos) {
            std::string l = tampon_.substr(0, fin);
            tampon_.erase(0, fin + 1);
            return l;
        }
        if (!remplir(limite)) return std::nullopt;
    }
}

// Needs the full "\r\n"; a lone "\n" stays inside the line. An empty string is a real result, the
// blank line that ends a header, and differs from nullopt.
std::optional<std::string> Connexion::ligne(Horloge::time_point limite) {
    for (;;) {
        auto fin = tampon_.find("\r\n");
        if (fin != std::string::npos) {
            std::string l = tampon_.substr(0, fin);
            tampon_.erase(0, fin + 2);
            return l;
        }
        if (!remplir(limite)) return std::nullopt;
    }
}

// Takes all n bytes or none: when they do not arrive in time, what came stays buffered.
std::optional<std::string> Connexion::octets(std::size_t n, Horloge::time_point limite) {
    while (tampon_.size() < n) {
        if (!remplir(limite)) return std::nullopt;
    }
    std::string o = tampon_.substr(0, n);
    tampon_.erase(0, n);
    return o;
}

std::optional<Reponse> Connexion::lireEntetes(std::chrono::milliseconds delai) {
    auto limite = Horloge::now() + delai;
    Reponse r;
    for (;;) {
        auto premiere = ligne(limite);
        if (!premiere) return std::nullopt;
        // "HTTP/1.1 200 OK"
        auto blanc = premiere->find(' ');
        if (blanc == std::string::npos) return std::nullopt;
        // For "HTTP/1.1 200 OK" the first space is at 8, so atoi starts at 9 and stops at the next
        // space, giving 200; that space is at 12 and the reason starts at 13.
        r.statut = std::atoi(premiere->c_str() + blanc + 1);
        auto blanc2 = premiere->find(' ', blanc + 1);
        r.raison = blanc2 == std::string::npos ? "" : premiere->substr(blanc2 + 1);
        // An interim 100 is followed by another status line, so the loop goes round until the
        // final one.
        if (r.statut != 100) break;
        ligne(limite);  // the empty line after "100 Continue"
    }
    for (;;) {
        auto l = ligne(limite);
        if (!l) return std::nullopt;
        if (l->empty()) break;
        // Only the first colon separates, so a value such as "localhost:80" stays whole.
        auto deuxPoints = l->find(':');
        if (deuxPoints == std::string::npos) continue;
        std::string nom = l->substr(0, deuxPoints);
        std::transform(nom.begin(), nom.end(), nom.begin(), ::tolower);
        std::string valeur = l->substr(deuxPoints + 1);
        while (!valeur.empty() && valeur.front() == ' ') valeur.erase(0, 1);
        // A repeated header keeps its last value.
        r.entetes[nom] = valeur;
    }
    return r;
}

std::optional<std::string> Connexion::lireMorceau(std::chrono::milliseconds delai) {
    auto limite = Horloge::now() + delai;
    auto taille = ligne(limite);
    if (!taille) return std::nullopt;
    // Sizes are hexadecimal: "1a" is 26. stoul stops at the first character that is no digit, so
    // an extension after ";" is ignored.
    std::size_t n = std::stoul(*taille, nullptr, 16);
    // The last chunk has size 0; the line after it is consumed too, so that it is not taken for
    // the start of a following response.
    if (n == 0) {
        ligne(limite);
        return std::nullopt;
    }
    // The "\r\n" after the data is read with it and cut off: for "5\r\nhello\r\n" 7 bytes are
    // taken and 5 kept.
    auto contenu = octets(n + 2, limite);
    if (!contenu) return std::nullopt;
    contenu->resize(n);
    return contenu;
}

std::optional<Reponse> Connexion::lireReponse(std::chrono::milliseconds delai, bool tete) {
    auto limite = Horloge::now() + delai;
    auto r = lireEntetes(delai);
    if (!r) return std::nullopt;
    // These answers have no body even when they carry a Content-Length, as one to HEAD may;
    // waiting for it would run into the deadline.
    if (tete || r->statut == 204 || r->statut == 304) return r;
    if (r->aEntete("content-length")) {
        auto corps = octets(std::stoul(r->entete("content-length")), limite);
        if (!corps) return std::nullopt;
        r->corps = *corps;
    } else if (r->entete("transfer-encoding") == "chunked") {
        for (;;) {
            // Each chunk gets only what is left of the delay, so a slow body cannot add one full
            // delay per chunk.
            auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Horloge::now());
            auto m = lireMorceau(reste);
            if (!m) break;
            r->corps += *m;
        }
    } else {
        // With neither a length nor chunks, the body is whatever comes until remplir gives up,
        // normally at the peer's close.
        while (remplir(limite)) {
        }
        r->corps = std::exchange(tampon_, {});
    }
    return r;
}

std::string texteRequete(std::string_view methode, std::string_view chemin, std::string_view corps,
                         const std::vector<std::pair<std::string, std::string>>& entetes, bool fermer) {
    std::string t;
    t.append(methode).append(" ").append(chemin).append(" HTTP/1.1\r\nHost: essai\r\n");
    for (const auto& [n, v] : entetes) t.append(n).append(": ").append(v).append("\r\n");
    // A POST without a body still announces "Content-Length: 0", so the server knows that nothing
    // follows.
    if (!corps.empty() || methode == "POST") t.append("Content-Length: ").append(std::to_string(corps.size())).append("\r\n");
    if (fermer) t.append("Connection: close\r\n");
    t.append("\r\n").append(corps);
    return t;
}

std::optional<Reponse> requete(unsigned short port, std::string_view methode, std::string_view chemin,
                               std::string_view corps,
                               const std::vector<std::pair<std::string, std::string>>& entetes,
                               std::chrono::milliseconds delai) {
    Connexion c(port);
    if (!c.ouverte()) return std::nullopt;
    if (!c.envoyer(texteRequete(methode, chemin, corps, entetes))) return std::nullopt;
    return c.lireReponse(delai, methode == "HEAD");
}

Flux::Flux(unsigned short port, std::chrono::milliseconds delai) : connexion_(port) {
    if (!connexion_.ouverte()) return;
    connexion_.envoyer("GET /flux HTTP/1.1\r\nHost: essai\r\nAccept: text/event-stream\r\n\r\n");
    auto r = connexion_.lireEntetes(delai);
    if (!r) return;
    // Kept for any status, so a test can inspect a refusal although ouvert() is false.
    entetes_ = *r;
    ouvert_ = r->statut == 200;
}

std::optional<std::string> Flux::suivant(std::chrono::milliseconds delai) {
    auto limite = Horloge::now() + delai;
    for (;;) {
        // Chunks need not match blocks: "data: 1\n" then "\ndata: 2" gives the block "data: 1\n\n"
        // and leaves "data: 2" in reste_.
        auto fin = reste_.find("\n\n");
        if (fin != std::string::npos) {
            std::string bloc = reste_.substr(0, fin + 2);
            reste_.erase(0, fin + 2);
            return bloc;
        }
        auto restant = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Horloge::now());
        if (restant.count() <= 0) return std::nullopt;
        auto m = connexion_.lireMorceau(restant);
        if (!m) return std::nullopt;
        reste_ += *m;
    }
}

// Stops when the delay is spent or suivant has nothing more, so on a stream that stays open and
// quiet it lasts the whole delay.
std::vector<std::string> Flux::tout(std::chrono::milliseconds delai) {
    std::vector<std::string> blocs;
    auto limite = Horloge::now() + delai;
    for (;;) {
        auto restant = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Horloge::now());
        if (restant.count() <= 0) break;
        auto b = suivant(restant);
        if (!b) break;
        blocs.push_back(*b);
    }
    return blocs;
}

// Binding to port 0 makes the system choose a free one, and getsockname reads it back. The socket
// is closed before returning so that the caller can bind the number itself.
unsigned short portLibre() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace essai
