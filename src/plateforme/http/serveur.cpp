#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "plateforme/delai.hpp"
#include "plateforme/ecoute.hpp"
#include "plateforme/http/http.hpp"
#include "plateforme/texte.hpp"

namespace tabloire::plateforme {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto sansErreur = asio::as_tuple(asio::use_awaitable);

using Analyseur = http::request_parser<http::buffer_body>;
using Horloge = std::chrono::steady_clock;

// The connection's deadlines, kept by one timer armed once and re-armed when
// it fires: setting, moving or lifting a deadline is a store, so a request
// costs no timer operation. When a deadline passes, the pending read or write
// is cancelled and `depassee` tells the connection which guard ended it.
struct Vigie : std::enable_shared_from_this<Vigie> {
    enum class Garde { aucune, entetes, corps, envoi };

    Vigie(tcp::socket& s, const DelaisHTTP& d)
        : socket(s),
          minuterie(s.get_executor()),
          delais(d),
          periode(std::max<std::chrono::nanoseconds>(std::min({d.entetes, d.demandeEntiere, d.silenceDemande, d.envoi}),
                                                     std::chrono::milliseconds(1))) {}

    tcp::socket& socket;
    asio::steady_timer minuterie;
    DelaisHTTP delais;
    std::chrono::nanoseconds periode;  // never longer than a deadline, so none is noticed late
    Garde garde = Garde::aucune;
    Garde depassee = Garde::aucune;
    Horloge::time_point echeance;
    Horloge::time_point attente;  // since when the connection waits for a request
    std::optional<Horloge::time_point> premierOctet;  // of the request being read
    Horloge::time_point dernierOctet;
    bool finie = false;  // once set, the timer's callback touches nothing but this state

    bool depasse() const { return depassee != Garde::aucune; }

    // Waiting for a request: its header is due within `entetes`.
    void attendreDemande() {
        garde = Garde::entetes;
        attente = Horloge::now();
        premierOctet.reset();
        fixer();
    }
    // Bytes of the request arrived: from its first, the whole request is due
    // within `demandeEntiere`, and no silence may last `silenceDemande`.
    void recu() {
        auto maintenant = Horloge::now();
        if (!premierOctet) premierOctet = maintenant;
        dernierOctet = maintenant;
        fixer();
    }
    // The body is read from now: while the handler had not asked for it, the
    // client's bytes waited for the server, not the other way round.
    void lireCorps() {
        garde = Garde::corps;
        dernierOctet = Horloge::now();
        if (!premierOctet) premierOctet = dernierOctet;
        fixer();
    }
    void envoyer() {
        garde = Garde::envoi;
        echeance = Horloge::now() + delais.envoi;
    }
    void lever() { garde = Garde::aucune; }

    void fixer() {
        if (garde != Garde::entetes && garde != Garde::corps) return;
        auto e = garde == Garde::entetes ? attente + delais.entetes : Horloge::time_point::max();
        if (premierOctet) e = std::min({e, *premierOctet + delais.demandeEntiere, dernierOctet + delais.silenceDemande});
        echeance = e;
    }

    void veiller(Horloge::time_point quand) {
        minuterie.expires_at(quand);
        minuterie.async_wait([soi = shared_from_this()](error_code) {
            if (soi->finie) return;
            auto maintenant = Horloge::now();
            if (soi->garde != Garde::aucune && maintenant >= soi->echeance) {
                soi->depassee = soi->garde;
                error_code ignore;
                soi->socket.cancel(ignore);
                return;
            }
            soi->veiller(soi->garde != Garde::aucune ? soi->echeance : maintenant + soi->periode);
        });
    }

    void arreter() {
        finie = true;
        minuterie.cancel();
    }
};

constexpr std::size_t tailleMorceau = 64 * 1024;  // a body is read at most this much at a time

void limiter(Analyseur& a) {
    a.header_limit(limiteEntetes);  // never reached: the header comes whole and within it (GuetEntete)
    a.body_limit(boost::none);  // each handler reads through its own limit
}

std::string_view vue(const beast::flat_buffer& tampon) { return {static_cast<const char*>(tampon.data().data()), tampon.size()}; }

// The request line alone, through a parser of its own: a malformed one is
// refused as soon as it has arrived, without waiting for the rest of its
// header.
error_code ligneDeDemande(std::string_view ligne) {
    Analyseur essai;
    limiter(essai);
    error_code ec;
    essai.put(asio::const_buffer(ligne.data(), ligne.size()), ec);
    return ec == http::error::need_more ? error_code{} : ec;
}

// A request's header as it arrives, watched in its raw bytes: the parser is
// given it only once whole, so that until then a connection holds these bytes
// and nothing more (Beast stores each field as it parses it, at ten times its
// size for short ones). Refused once it has more lines than a request line
// and `limiteChamps` fields, or `limiteEntetes` bytes without its blank line;
// and at once when its request line is malformed.
struct GuetEntete {
    enum class Etat { attendre, complet, refuse };
    std::size_t vu = 0;  // bytes examined so far
    std::size_t lignes = 0;  // line ends among them
    std::size_t taille = 0;  // of the whole header, its blank line included
    error_code refus;  // why it is refused

    Etat examiner(std::string_view recus) {
        while (vu < recus.size()) {
            auto fin = recus.find('\n', vu);
            if (fin == std::string_view::npos) {
                vu = recus.size();
                break;
            }
            vu = fin + 1;
            // Where Beast ends a header: an empty line after CRLF.
            if (fin >= 3 && recus.substr(fin - 3, 4) == "\r\n\r\n") {
                taille = vu;
                return Etat::complet;
            }
            if (lignes++ == 0) refus = ligneDeDemande(recus.substr(0, vu));
            if (!refus && lignes > limiteChamps + 1) refus = http::error::header_limit;
            if (refus) return Etat::refuse;
        }
        if (recus.size() < limiteEntetes) return Etat::attendre;
        refus = http::error::header_limit;
        return Etat::refuse;
    }
};

// Why a header that did not come whole is not served: refused, or what ended
// the stream before it (nothing yet, or part of a request).
error_code sansEntete(const GuetEntete& guet, const error_code& lecture, std::size_t recus) {
    if (guet.refus) return guet.refus;
    if (lecture == asio::error::eof) return recus == 0 ? http::error::end_of_stream : http::error::partial_message;
    return lecture;
}

// The whole header, to the parser at last; the bytes after it (a body, the
// next pipelined request) stay in `tampon`. A header the parser does not take
// whole is malformed, whatever its error.
error_code analyserEntete(Analyseur& a, beast::flat_buffer& tampon, std::size_t taille) {
    error_code ec;
    std::size_t pris = a.put(asio::const_buffer(tampon.data().data(), taille), ec);
    tampon.consume(pris);
    return ec;
}

// The server's own answer to a header it could not read: 431 past the limits,
// 400 when malformed; nothing when the client went away or the stream ended.
std::string_view refusDeTete(const error_code& ec) {
    if (ec == http::error::header_limit)
        return "HTTP/1.1 431 Request Header Fields Too Large\r\n"
               "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
               "431 Request Header Fields Too Large";
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
        return "HTTP/1.1 400 Bad Request\r\n"
               "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
               "400 Bad Request";
    return {};
}

// A body as it is read, into `lu.octets` directly. The string grows one
// chunk at a time, to exactly what the next reads may bring: within the limit
// (and one byte past it, to tell a body that goes on) and what the announced
// length leaves. It never holds more than what has arrived and one chunk
// (std::string's own growth would double it), and nothing is reserved on
// the word of a Content-Length.
struct LectureCorps {
    CorpsLu& lu;
    std::size_t limite;
    std::size_t tenus = 0;  // bytes of the body in `lu.octets`; after them, room for the next read
    std::size_t donne = 0;  // room given to the current read

    void preparer(Analyseur& a) {
        std::size_t place = std::min(tailleMorceau, limite + 1 - tenus);
        if (auto reste = a.content_length_remaining()) place = std::min<std::size_t>(place, std::max<std::uint64_t>(*reste, 1));
        if (lu.octets.size() == tenus) {
            std::string plus;
            plus.reserve(tenus + place);
            plus.append(lu.octets, 0, tenus);
            plus.resize(tenus + place);
            lu.octets.swap(plus);
        }
        donne = std::min(place, lu.octets.size() - tenus);
        a.get().body().data = lu.octets.data() + tenus;
        a.get().body().size = donne;
    }

    // Keeps what the read brought; false when the reading ends there (past
    // the limit, or on a failure).
    bool garder(Analyseur& a, error_code ec) {
        if (ec == http::error::need_buffer) ec = {};
        tenus += donne - a.get().body().size;
        a.get().body().data = nullptr;
        a.get().body().size = 0;
        if (tenus > limite) {
            tenus = limite;
            lu.depasse = true;  // the rest of the body stays unread
            return false;
        }
        if (ec) {
            lu.erreur = Erreur("corps illisible : " + ec.message());
            return false;
        }
        return true;
    }

    void finir() { lu.octets.resize(tenus); }
};

ReponseHTTP reponseTexte(unsigned statut, std::string_view message) {
    ReponseHTTP r;
    r.statut = statut;
    r.entetes = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    r.corps.reserve(message.size() + 1);
    r.corps.append(message).push_back('\n');
    return r;
}

// Past a bound on what the server holds: refused at once, to be asked again soon.
ReponseHTTP reponseSaturee() {
    auto r = reponseTexte(503, "503 Service Unavailable");
    r.entetes.emplace_back("Retry-After", "2");
    return r;
}

// An answer's body: its own bytes, or bytes shared with other answers and
// kept alive by it. Written from where they are, in one buffer.
struct CorpsReponse {
    struct value_type {
        std::string propre;
        std::shared_ptr<const std::string> partage;
        std::string_view octets() const { return partage ? std::string_view(*partage) : std::string_view(propre); }
    };

    static std::uint64_t size(const value_type& v) { return v.octets().size(); }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;
        template <bool estDemande, class Champs>
        writer(const http::header<estDemande, Champs>&, const value_type& v) : octets_(v.octets()) {}
        void init(error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
            ec = {};
            return {{asio::const_buffer(octets_.data(), octets_.size()), false}};
        }

    private:
        std::string_view octets_;
    };
};

using Message = http::response<CorpsReponse>;

Message messageDe(ReponseHTTP reponse, bool garder) {
    Message res{static_cast<http::status>(reponse.statut), 11};
    for (auto& [nom, valeur] : reponse.entetes) res.set(nom, valeur);
    if (reponse.corpsPartage) {
        res.body().partage = std::move(reponse.corpsPartage);
    } else {
        res.body().propre = std::move(reponse.corps);
    }
    res.keep_alive(garder);
    // No length at all on answers that never carry a body.
    if (reponse.statut >= 200 && reponse.statut != 204 && reponse.statut != 304) res.prepare_payload();
    return res;
}

// What the server answers itself for a path no handler takes; nothing when one does.
std::optional<ReponseHTTP> reponseDuRouteur(const Decision& d, std::string_view requete) {
    switch (d.genre) {
        case Decision::Genre::trouvee: return std::nullopt;
        case Decision::Genre::introuvable: return reponseTexte(404, "404 page not found");
        case Decision::Genre::methodeNonPermise: {
            ReponseHTTP r;
            r.statut = 405;
            r.entetes = {{"Allow", d.autorisees},
                         {"Content-Type", "text/plain; charset=utf-8"},
                         {"X-Content-Type-Options", "nosniff"}};
            r.corps = "Method Not Allowed\n";
            return r;
        }
        case Decision::Genre::redirection: {
            ReponseHTTP r;
            r.statut = 301;
            std::string cible = d.cible;
            if (!requete.empty()) cible.append("?").append(requetePourLocation(requete));
            r.entetes = {{"Location", cible}};
            return r;
        }
    }
    return std::nullopt;
}

// The path and the query of a request target, in origin or absolute form.
void decouperCible(std::string_view cible, std::string_view& chemin, std::string_view& requete) {
    if (cible.starts_with("http://") || cible.starts_with("https://")) {
        auto debut = cible.find("//") + 2;
        auto barre = cible.find('/', debut);
        cible = barre == std::string_view::npos ? std::string_view("/") : cible.substr(barre);
    }
    auto interrogation = cible.find('?');
    chemin = cible.substr(0, interrogation);
    requete = interrogation == std::string_view::npos ? std::string_view{} : cible.substr(interrogation + 1);
}

}  // namespace

struct Echange::Interne {
    tcp::socket& socket;
    beast::flat_buffer& tampon;
    Analyseur& analyseur;
    tcp::endpoint pair;
    Decision decision;
    std::string_view chemin;
    std::string_view requete;
    bool repondu = false;
    bool fermer = false;
    bool continuer = false;  // "100 Continue" already sent
    bool fluxMorcele = false;
    bool abandonne = false;  // the body was refused or cut: nothing more is read of it
    Vigie* vigie = nullptr;
    BudgetEnvoi* envois = nullptr;
    BudgetReception* receptions = nullptr;
    BudgetReception::Place reception{};  // the body's, held until the request has been handled
};

namespace {

// A body cut at a deadline of its request, from a client that stalls or
// trickles: it is told 408 only if its socket takes these few bytes at once
// (nobody waits on such a client any more; whatever part is taken is the
// beginning of a plain answer that ends with the connection), and the
// connection closes once the handler returns. The handler's answer would go
// after a body that never came whole: it goes nowhere.
void couper(Echange::Interne& i, CorpsLu& lu) {
    lu.erreur = Erreur("corps interrompu : délai dépassé");
    i.abandonne = true;
    i.repondu = true;
    i.fermer = true;
    static constexpr std::string_view expire =
        "HTTP/1.1 408 Request Timeout\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "408 Request Timeout";
    error_code ec;
    i.socket.non_blocking(true, ec);
    if (!ec) i.socket.write_some(asio::buffer(expire), ec);
}

}  // namespace

std::string_view Echange::methode() const { return i_.analyseur.get().method_string(); }
std::string_view Echange::chemin() const { return i_.chemin; }
std::string_view Echange::requete() const { return i_.requete; }

std::string_view Echange::entete(std::string_view nom) const {
    const auto& champs = i_.analyseur.get();
    auto it = champs.find(beast::string_view(nom.data(), nom.size()));
    if (it == champs.end()) return {};
    return it->value();
}

std::vector<std::string> Echange::nomsDesEntetes() const {
    std::vector<std::string> noms;
    for (const auto& champ : i_.analyseur.get()) noms.emplace_back(champ.name_string());
    return noms;
}

std::string_view Echange::parametre(std::string_view nom) const { return i_.decision.parametre(nom); }
const tcp::endpoint& Echange::pair() const { return i_.pair; }
tcp::socket& Echange::socket() { return i_.socket; }
bool Echange::repondu() const { return i_.repondu; }

asio::awaitable<CorpsLu> Echange::lireCorps(std::size_t limite) {
    CorpsLu lu;
    auto& a = i_.analyseur;
    if (a.is_done()) co_return lu;
    if (i_.abandonne) {
        lu.erreur = Erreur("corps abandonné");
        co_return lu;
    }
    if (!i_.reception) {
        // Charged the most this body can hold, before any of it is read (nor
        // "100 Continue" sent): past the bound, refused at once (see
        // BudgetReception).
        std::size_t charge = limite;
        if (auto annoncee = a.content_length()) charge = static_cast<std::size_t>(std::min<std::uint64_t>(*annoncee, limite));
        i_.reception = i_.receptions->prendre(charge);
        if (!i_.reception) {
            i_.abandonne = true;
            lu.erreur = Erreur("corps refusé : trop de corps en cours de réception");
            co_await repondre(reponseSaturee());
            co_return lu;
        }
    }
    i_.vigie->lireCorps();
    // A client that waits for "100 Continue" before sending its body.
    if (!i_.continuer && beast::iequals(a.get()[http::field::expect], "100-continue")) {
        i_.continuer = true;
        static constexpr std::string_view continuer = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(i_.socket, asio::buffer(continuer), sansErreur);
        if (i_.vigie->depasse()) {
            couper(i_, lu);
            co_return lu;
        }
        if (ec) {
            i_.vigie->lever();
            i_.fermer = true;
            lu.erreur = Erreur("connexion perdue : " + ec.message());
            co_return lu;
        }
    }
    LectureCorps lecture{lu, limite};
    while (!a.is_done()) {
        lecture.preparer(a);
        auto [ec, n] = co_await http::async_read_some(i_.socket, i_.tampon, a, sansErreur);
        if (n != 0) i_.vigie->recu();
        bool suite = lecture.garder(a, ec);
        if (i_.vigie->depasse()) {
            couper(i_, lu);
            break;
        }
        if (!suite) {
            i_.fermer = true;
            break;
        }
    }
    i_.vigie->lever();
    lecture.finir();
    co_return lu;
}

asio::awaitable<void> Echange::repondre(ReponseHTTP reponse) {
    if (i_.repondu) co_return;
    auto& requete = i_.analyseur.get();
    if (reponse.fermer || !i_.analyseur.is_done()) i_.fermer = true;
    bool garder = requete.keep_alive() && !i_.fermer;
    auto res = messageDe(std::move(reponse), garder);
    auto octets = res.body().octets();
    auto place = i_.envois->prendre(octets.data(), octets.size());
    if (!place) {
        // Past the bound on what answers in flight hold: refused at once,
        // its body dropped here (see BudgetEnvoi).
        res = messageDe(reponseSaturee(), garder);
        octets = res.body().octets();
        place = i_.envois->prendre(octets.data(), octets.size());
    }
    i_.repondu = true;
    error_code ec;
    i_.vigie->envoyer();
    if (requete.method() == http::verb::head) {
        http::response_serializer<CorpsReponse> sr{res};
        auto [erreur, n] = co_await http::async_write_header(i_.socket, sr, sansErreur);
        ec = erreur;
    } else {
        auto [erreur, n] = co_await http::async_write(i_.socket, res, sansErreur);
        ec = erreur;
    }
    i_.vigie->lever();
    if (ec || !garder || i_.vigie->depasse()) i_.fermer = true;
}

asio::awaitable<void> Echange::repondreTexte(unsigned statut, std::string_view message) {
    co_await repondre(reponseTexte(statut, message));
}

asio::awaitable<void> Echange::repondreVide(unsigned statut) {
    ReponseHTTP r;
    r.statut = statut;
    co_await repondre(std::move(r));
}

asio::awaitable<bool> Echange::commencerFlux(Entetes entetes) {
    if (i_.repondu) co_return false;
    auto& requete = i_.analyseur.get();
    http::response<http::empty_body> res{http::status::ok, 11};
    for (auto& [nom, valeur] : entetes) res.set(nom, valeur);
    bool tete = requete.method() == http::verb::head;
    i_.repondu = true;
    i_.fermer = true;  // a stream ends with its connection
    if (!tete) {
        if (requete.version() >= 11) {
            res.chunked(true);
            i_.fluxMorcele = true;
        }
    }
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(i_.socket, sr, sansErreur);
    co_return !ec && !tete;
}

asio::awaitable<bool> Echange::ecrireFlux(std::string_view morceau) {
    std::string trame;
    if (i_.fluxMorcele) {
        char taille[20];
        auto [fin, e] = std::to_chars(taille, taille + sizeof taille, morceau.size(), 16);
        trame.reserve(static_cast<std::size_t>(fin - taille) + morceau.size() + 4);
        trame.append(taille, fin).append("\r\n").append(morceau).append("\r\n");
    } else {
        trame.assign(morceau);
    }
    // A stream's pieces are small: most of the time the socket takes them at
    // once, without an asynchronous operation and its round trip through the
    // strand. Only what it does not take waits for it.
    error_code ec;
    i_.socket.non_blocking(true, ec);
    std::size_t ecrit = ec ? 0 : i_.socket.write_some(asio::buffer(trame), ec);
    if (ec && ec != asio::error::would_block) co_return false;
    if (ecrit == trame.size()) co_return true;
    auto [erreur, n] =
        co_await asio::async_write(i_.socket, asio::buffer(trame.data() + ecrit, trame.size() - ecrit), sansErreur);
    co_return !erreur;
}

namespace {

asio::awaitable<void> ecrireBrut(tcp::socket& socket, std::string_view texte) {
    co_await asio::async_write(socket, asio::buffer(texte), sansErreur);
}

// Closing with unread bytes in the socket would reset the connection and could
// lose the answer just sent: the sending side is shut first, and what the
// client still sends is read and dropped for a short while.
asio::awaitable<void> fermerDoucement(tcp::socket& socket) {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        asio::steady_timer minuterie(socket.get_executor());
        auto echeance = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        char poubelle[4096];
        std::size_t total = 0;
        while (total < 4 * 1024 * 1024) {
            auto lu = co_await avantEcheance(minuterie, echeance,
                                             socket.async_read_some(asio::buffer(poubelle), asio::deferred));
            if (lu.delaiDepasse || lu.erreur) break;
            total += lu.octets;
        }
    }
    socket.close(ec);
}

// Receives a request's header whole, then parses it; its error otherwise
// (operation_aborted once a deadline has passed).
asio::awaitable<error_code> recevoirEntete(tcp::socket& socket, beast::flat_buffer& tampon, Analyseur& analyseur, Vigie& vigie) {
    GuetEntete guet;
    if (tampon.size() != 0) vigie.recu();  // pipelined: the request began as the previous one ended
    auto etat = guet.examiner(vue(tampon));
    while (etat == GuetEntete::Etat::attendre) {
        auto place = tampon.prepare(beast::read_size(tampon, limiteEntetes));
        auto [ec, n] = co_await socket.async_read_some(place, sansErreur);
        tampon.commit(n);
        if (n != 0) vigie.recu();
        if (vigie.depasse()) co_return asio::error::operation_aborted;
        if (ec) co_return sansEntete(guet, ec, tampon.size());
        etat = guet.examiner(vue(tampon));
    }
    if (etat != GuetEntete::Etat::complet) co_return sansEntete(guet, {}, tampon.size());
    co_return analyserEntete(analyseur, tampon, guet.taille);
}

asio::awaitable<void> servirConnexion(tcp::socket socket, std::shared_ptr<const TableDesRoutes> routes,
                                      std::shared_ptr<BudgetEnvoi> envois, std::shared_ptr<BudgetReception> receptions,
                                      Journal& journal, DelaisHTTP delais) {
    // What a connection holds of its requests' headers, whatever comes.
    beast::flat_buffer tampon(limiteEntetes);
    error_code ec;
    tcp::endpoint pair = socket.remote_endpoint(ec);
    if (ec) co_return;
    auto vigie = std::make_shared<Vigie>(socket, delais);
    vigie->veiller(Horloge::now() + vigie->periode);
    bool doucement = true;
    for (;;) {
        Analyseur analyseur;
        limiter(analyseur);
        vigie->attendreDemande();
        auto erreurLecture = co_await recevoirEntete(socket, tampon, analyseur, *vigie);
        vigie->lever();
        if (vigie->depasse()) break;  // a partial header or an idle connection: nothing to answer
        if (erreurLecture) {
            if (auto refus = refusDeTete(erreurLecture); !refus.empty()) {
                co_await ecrireBrut(socket, refus);
            } else {
                doucement = false;  // the client went away
            }
            break;
        }

        Echange::Interne interne{socket, tampon, analyseur, pair, {}, {}, {}};
        interne.vigie = vigie.get();
        interne.envois = envois.get();
        interne.receptions = receptions.get();
        decouperCible(analyseur.get().target(), interne.chemin, interne.requete);
        Echange echange(interne);
        interne.decision = routes->trouver(echange.methode(), interne.chemin);
        if (auto r = reponseDuRouteur(interne.decision, interne.requete)) {
            co_await echange.repondre(std::move(*r));
        } else {
            bool echec = false;
            try {
                co_await routes->gestionnaire(interne.decision.route)(echange);
            } catch (const std::exception& x) {
                journal.ecrire("http :", echange.methode(), guillemets(interne.chemin, 80), ":", x.what());
                echec = true;
            }
            if (!interne.repondu) co_await echange.repondreTexte(500, "500 Internal Server Error");
            if (echec) interne.fermer = true;
        }
        if (interne.fermer) break;
    }
    vigie->arreter();
    if (vigie->depasse() && vigie->depassee != Vigie::Garde::corps) {
        // Reset, not closed: what the client left unread in the kernel's
        // buffers is dropped too. A cut body's connection is closed gently,
        // so that its 408 may reach the client.
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
    } else if (doucement) {
        co_await fermerDoucement(socket);
    } else {
        socket.close(ec);
    }
}

}  // namespace

namespace {

// The bytes of one connection as a stream that ends with them: Beast's
// synchronous reads parse them as its asynchronous ones parse a socket.
class FluxDOctets {
public:
    explicit FluxDOctets(std::string_view octets) : reste_(octets) {}

    template <class Tampons>
    std::size_t read_some(const Tampons& tampons, error_code& ec) {
        ec = {};
        if (reste_.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        std::size_t n = asio::buffer_copy(tampons, asio::buffer(reste_.data(), reste_.size()));
        reste_.remove_prefix(n);
        return n;
    }
    template <class Tampons>
    std::size_t read_some(const Tampons& tampons) {
        error_code ec;
        std::size_t n = read_some(tampons, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    std::string_view reste_;
};

std::string texteDe(const Message& res) {
    std::ostringstream o;
    o << res;
    return std::move(o).str();
}

}  // namespace

DemandeBrute analyserDemande(std::string_view octets, const TableDesRoutes& routes,
                             const std::function<std::size_t(std::size_t route)>& limiteCorps) {
    DemandeBrute d;
    FluxDOctets flux(octets);
    beast::flat_buffer tampon(limiteEntetes);
    Analyseur analyseur;
    limiter(analyseur);
    GuetEntete guet;
    auto etat = guet.examiner(vue(tampon));
    error_code ec;
    while (etat == GuetEntete::Etat::attendre && !ec) {
        tampon.commit(flux.read_some(tampon.prepare(beast::read_size(tampon, limiteEntetes)), ec));
        etat = guet.examiner(vue(tampon));
    }
    ec = etat == GuetEntete::Etat::complet ? analyserEntete(analyseur, tampon, guet.taille) : sansEntete(guet, ec, tampon.size());
    if (ec) {
        d.reponse = refusDeTete(ec);
        d.issue = d.reponse.empty() ? DemandeBrute::Issue::incomplete : DemandeBrute::Issue::refusee;
        return d;
    }
    d.issue = DemandeBrute::Issue::routee;
    d.methode = analyseur.get().method_string();
    std::string_view chemin, requete;
    decouperCible(analyseur.get().target(), chemin, requete);
    d.chemin = chemin;
    d.requete = requete;
    d.decision = routes.trouver(d.methode, chemin);
    if (auto r = reponseDuRouteur(d.decision, requete)) {
        // As `repondre` does, with the body left unread.
        bool garder = analyseur.get().keep_alive() && analyseur.is_done() && !r->fermer;
        d.reponse = texteDe(messageDe(std::move(*r), garder));
        return d;
    }
    LectureCorps lecture{d.corps, limiteCorps(d.decision.route)};
    while (!analyseur.is_done()) {
        lecture.preparer(analyseur);
        http::read_some(flux, tampon, analyseur, ec);
        if (!lecture.garder(analyseur, ec)) break;
    }
    lecture.finir();
    return d;
}

ServeurHTTP::ServeurHTTP(tcp::acceptor accepteur, std::shared_ptr<const TableDesRoutes> routes, Journal& journal,
                         DelaisHTTP delais, std::size_t limiteEnvois, std::size_t limiteReceptions)
    : accepteur_(std::move(accepteur)),
      routes_(std::move(routes)),
      journal_(journal),
      delais_(delais),
      envois_(std::make_shared<BudgetEnvoi>(limiteEnvois)),
      receptions_(std::make_shared<BudgetReception>(limiteReceptions)) {}

tcp::endpoint ServeurHTTP::point() const {
    error_code ec;
    return accepteur_.local_endpoint(ec);
}

asio::awaitable<Erreur> ServeurHTTP::servir() {
    Accueil accueil = [this](tcp::socket socket) {
        return servirConnexion(std::move(socket), routes_, envois_, receptions_, journal_, delais_);
    };
    Erreur fin = co_await accepter(accepteur_, std::move(accueil), journal_, "http");
    co_return fin;
}

}  // namespace tabloire::plateforme
