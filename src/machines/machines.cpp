/*
 * Runs the machines' connections: each is accepted, must greet within a deadline, then is read
 * until it falls silent, fails or is cut. What to do is decided by `Regles`, called under `mu_`,
 * which returns a list of actions. `minuter` applies the timer actions under that same lock;
 * `executer` carries out the others once it is released, since they log, close, notify or wait on
 * a write. Deadlines that run out come back through `echoir` by the same route. The gate for
 * connections without a greeting and the spaced wake-ups after refusals have locks of their own.
 */
#include "machines/machines.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "machines/portes.hpp"
#include "machines/protocole/connexion.hpp"
#include "machines/regles.hpp"
#include "plateforme/ecoute.hpp"
#include "plateforme/empreinte.hpp"
#include "plateforme/descripteur.hpp"
#include "plateforme/lancement.hpp"
#include "plateforme/texte.hpp"

namespace tabloire::machines {

namespace asio = boost::asio;
using plateforme::Erreur;
using plateforme::guillemets;
using std::chrono::steady_clock;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t bornage = 200;
constexpr int tamponEnvoi = 64 * 1024;  // the kernel doubles it

}  // namespace

// The gate under its lock, with a copy of each waiting connection's
// descriptor: shutting it ends that connection's pending read or handshake
// from any thread, and the copy keeps the socket from being reused under
// that number until its place is given back.
struct Registre::Guichet {
    std::mutex mu;
    Portes portes;
    std::map<Portes::Ticket, plateforme::Descripteur> guets;
};

// One greeting's place at the gate, given back when destroyed whatever ends
// the greeting.
class Registre::PlaceAccueil {
public:
    PlaceAccueil(std::shared_ptr<Guichet> g, Portes::Ticket t) : guichet_(std::move(g)), ticket_(t) {}
    // A copy would give the same ticket back twice. `entrer` can still return a place by value,
    // because it is built directly in the caller's variable.
    PlaceAccueil(const PlaceAccueil&) = delete;
    PlaceAccueil& operator=(const PlaceAccueil&) = delete;
    ~PlaceAccueil() { rendre(); }
    // A second call finds `guichet_` null and does nothing, so the explicit call after the
    // greeting and the destructor's can both run.
    void rendre() {
        if (!guichet_) return;
        // Declared outside the locked block, so that the descriptor's copy is destroyed only after
        // the mutex is released.
        plateforme::Descripteur copie;
        {
            std::lock_guard verrou(guichet_->mu);
            guichet_->portes.sortir(ticket_);
            if (auto it = guichet_->guets.find(ticket_); it != guichet_->guets.end()) {
                copie = std::move(it->second);
                guichet_->guets.erase(it);
            }
        }
        guichet_.reset();
    }

private:
    // Shared with the registry, so that the gate lasts as long as a place still has to be given
    // back; null once it has been.
    std::shared_ptr<Guichet> guichet_;
    Portes::Ticket ticket_ = 0;
};

// Reads "name=token" entries separated by semicolons and stops at the first faulty one. Blank
// entries are skipped but still counted, so in "a=1;;b" the entry reported without its "=" is
// number 3.
plateforme::Resultat<Jetons> LireJetons(std::string_view s) {
    Jetons jetons;
    std::size_t numero = 0;
    while (true) {
        ++numero;
        auto fin = s.find(';');
        std::string_view piece = plateforme::sansBlancs(s.substr(0, fin));
        if (!piece.empty()) {
            // Only the first "=" separates, so a token may itself contain that sign.
            auto egal = piece.find('=');
            if (egal == std::string_view::npos)
                return Erreur(fmt::format("JETONS_MACHINES : entrée {} sans « = »", numero));
            std::string_view nom = plateforme::sansBlancs(piece.substr(0, egal));
            std::string_view jeton = plateforme::sansBlancs(piece.substr(egal + 1));
            if (auto faute = protocole::VerifierNom(nom)) return faute->envelopper("JETONS_MACHINES : ");
            if (jeton.empty()) return Erreur(fmt::format("JETONS_MACHINES : « {} » sans jeton", nom));
            // A name given twice keeps its last token.
            jetons[std::string(nom)] = std::string(jeton);
        }
        if (fin == std::string_view::npos) break;
        // Skips the semicolon too. After a final one the rest is empty, and one more turn ends the
        // loop.
        s.remove_prefix(fin + 1);
    }
    return jetons;
}

// A text of 200 characters passes unchanged; one of 201 keeps its first 199 and gains the
// ellipsis, so the result never exceeds 200.
std::string borner(std::string_view s) {
    if (plateforme::nombreDeCaracteres(s) <= bornage) return std::string(s);
    std::string b(plateforme::premiersCaracteres(s, bornage - 1));
    b += "…";
    return b;
}

// Keeps the first 8 of the digest's 32 bytes, which gives 16 hexadecimal digits.
std::string empreinte(const plateforme::json::Octets& png) {
    plateforme::Sha256 h;
    h.ajouter(png.data(), png.size());
    auto resume = h.terminer();
    return plateforme::hexadecimal(resume.data(), 8);
}

// An empty `prevenir` becomes a function that does nothing, so the places that notify need no
// test.
Registre::Registre(Jetons jetons, std::function<void()> prevenir, asio::any_io_executor ex,
                   plateforme::Journal& journal, Durees d, plateforme::HorlogeMurale h)
    : durees(d),
      horloge(std::move(h)),
      prevenir_(prevenir ? std::move(prevenir) : std::function<void()>([] {})),
      ex_(std::move(ex)),
      journal_(journal),
      guichet_(std::make_shared<Guichet>()),
      sourdine_(plateforme::Sourdine::Reglage{d.journalRefus}),
      reveil_(asio::make_strand(ex_)),
      regles_(std::make_unique<Regles>(std::move(jetons), std::move(d))) {}

Registre::~Registre() {
    // A pending deadline must not reach a registry that is gone.
    for (auto& [numero, minuterie] : echeances_) minuterie->cancel();
    reveil_.cancel();
}

std::unique_ptr<Registre> NouveauRegistre(Jetons jetons, std::function<void()> prevenir, asio::any_io_executor ex,
                                          plateforme::Journal& journal, Durees durees,
                                          plateforme::HorlogeMurale horloge) {
    return std::make_unique<Registre>(std::move(jetons), std::move(prevenir), std::move(ex), journal,
                                      std::move(durees), std::move(horloge));
}

Registre::PlaceAccueil Registre::entrer(const std::string& pair, int descripteur) {
    // The duplicate refers to the same open socket, so a shutdown through it reaches the
    // connection itself. On failure `fcntl` gives -1, which is tested below.
    plateforme::Descripteur copie(::fcntl(descripteur, F_DUPFD_CLOEXEC, 0));
    std::optional<Portes::Evincee> evincee;
    Portes::Ticket ticket = 0;
    {
        std::lock_guard verrou(guichet_->mu);
        const Portes::Entree e = guichet_->portes.entrer(pair);
        ticket = e.ticket;
        if (e.evincee) {
            evincee = e.evincee;
            // The evicted entry stays in `guets`: the shutdown ends that greeting, whose own
            // `PlaceAccueil` then removes it.
            if (auto it = guichet_->guets.find(e.evincee->ticket); it != guichet_->guets.end()) {
                ::shutdown(it->second.fd, SHUT_RDWR);
            }
        }
        // Without a copy (no descriptor left), the connection cannot be
        // evicted: it still ends at its greeting's deadline.
        if (copie.fd >= 0) guichet_->guets.emplace(ticket, std::move(copie));
    }
    // Logged after the gate's lock is released, so that writing to the journal holds up no other
    // arrival.
    if (evincee) {
        const std::size_t total = guichet_->portes.reglage().total;
        const std::size_t parAdresse = guichet_->portes.reglage().parAdresse;
        noter(evincee->adresse + " portes",
              evincee->raison == Portes::Raison::adresse
                  ? fmt::format("machines : {} : plus de {} connexions sans bonjour à la fois, la plus ancienne fermée",
                                evincee->adresse, parAdresse)
                  : fmt::format("machines : {} connexions sans bonjour à la fois : la plus ancienne, de {}, fermée", total,
                                evincee->adresse));
    }
    return PlaceAccueil(guichet_, ticket);
}

void Registre::noter(const std::string& cle, std::string ligne) {
    if (auto l = sourdine_.laisser(cle, std::move(ligne), steady_clock::now())) journal_.ecrire(*l);
}

// Keeps wake-ups caused by refusals at least `reveilRefus` apart without losing the last one. With
// a spacing of 1 s and a wake-up at 10.0 s, a refusal at 10.3 schedules one for 11.0, another at
// 10.6 relies on it, and one at 12.5 notifies at once.
void Registre::prevenirApresRefus() {
    const auto maintenant = steady_clock::now();
    std::chrono::nanoseconds reste{0};
    {
        std::lock_guard verrou(muReveil_);
        if (reveilDu_) return;  // one is on its way already
        const auto prochain = dernierReveil_ + durees.reveilRefus;
        if (maintenant >= prochain) {
            dernierReveil_ = maintenant;
        } else {
            reveilDu_ = true;
            reste = prochain - maintenant;
        }
    }
    // Zero only in the direct case: in the other, `maintenant` is before `prochain`, so the
    // remainder is positive.
    if (reste.count() == 0) {
        prevenir_();
        return;
    }
    // The refusals of the last moments all show with this one wake-up.
    asio::post(reveil_.get_executor(), [this, reste] {
        // Set on the timer's own strand, because refusals may be handled on several threads and a
        // timer must not be used from two at once.
        reveil_.expires_after(reste);
        reveil_.async_wait([this](boost::system::error_code ec) {
            if (ec) return;  // the registry is going
            {
                std::lock_guard verrou(muReveil_);
                // Cleared before `prevenir_` runs, so that a refusal arriving during the
                // notification schedules a new wake-up instead of relying on this one.
                reveilDu_ = false;
                dernierReveil_ = steady_clock::now();
            }
            prevenir_();
        });
    });
}

// Call it with `mu_` held, in the same locked block as the rule that made the decisions, so that
// timers and rules change together. It handles `Armer` and `Annuler` only and leaves the other
// actions to `executer`.
void Registre::minuter(const Decisions& d) {
    for (const auto& action : d.actions) {
        if (const auto* a = std::get_if<Armer>(&action)) {
            auto minuterie = std::make_shared<asio::steady_timer>(ex_, a->delai);
            // Looking up a new number creates a null entry, so the test tells a first deadline
            // from one that replaces another.
            if (auto& avant = echeances_[a->numero]) avant->cancel();
            echeances_[a->numero] = minuterie;
            // A withdrawn timer's handler runs with an error and touches nothing.
            minuterie->async_wait([this, numero = a->numero, attendue = a->attendue,
                                   minuterie](boost::system::error_code ec) {
                // The handler owns its timer, whose address therefore cannot be reused meanwhile,
                // and passes it on for `echoir` to compare with the map's.
                if (!ec) echoir(numero, attendue, minuterie);
            });
        } else if (const auto* n = std::get_if<Annuler>(&action)) {
            if (auto it = echeances_.find(n->numero); it != echeances_.end()) {
                it->second->cancel();
                echeances_.erase(it);
            }
        }
    }
}

// Cancelling cannot recall a handler that is already queued, so the map decides: if timer A of
// number 5 has fired but timer B has taken its entry, A's handler returns and B still counts.
void Registre::echoir(std::uint64_t numero, Etape attendue, const std::shared_ptr<asio::steady_timer>& minuterie) {
    Decisions d;
    {
        std::lock_guard verrou(mu_);
        auto it = echeances_.find(numero);
        // Replaced or withdrawn after it fired: the rules would ignore it too.
        if (it == echeances_.end() || it->second != minuterie) return;
        // Erased before `minuter`, which may arm the next deadline under the same number.
        echeances_.erase(it);
        d = regles_->echeance(numero, attendue, horloge());
        minuter(d);
    }
    // A timer handler cannot wait, so the actions run in a coroutine of their own. The lambda
    // captures nothing: its parameters are kept in the coroutine's frame, whereas captures would
    // vanish with the temporary lambda.
    plateforme::lancer(ex_, [](Registre* soi, Decisions suite) -> asio::awaitable<void> {
        plateforme::Echec ignore = co_await soi->executer(std::move(suite));
        (void)ignore;  // a deadline writes nothing that can fail
    }(this, std::move(d)), journal_, "machines : échéance");
}

// Null when the rules no longer hold the link as current, even if its connection is still in the
// map. The shared pointer keeps the connection alive after the lock is released.
std::shared_ptr<protocole::Connexion> Registre::connexion(Lien lien) {
    std::lock_guard verrou(mu_);
    if (!regles_->courant(lien)) return nullptr;
    auto it = connexions_.find(lien);
    return it == connexions_.end() ? nullptr : it->second;
}

// Carries out the actions in their order. `mu_` is taken for short steps and never held across a
// `co_await`, after which the coroutine may resume on another thread.
asio::awaitable<plateforme::Echec> Registre::executer(Decisions d) {
    plateforme::Echec echec;
    bool prevenu = false;
    // Notifies at most once per call, and only if something changed: before the first write, or at
    // the end when there is none.
    auto prevenir = [&] {
        if (d.change && !prevenu) {
            if (d.parRefus) {
                prevenirApresRefus();
            } else {
                prevenir_();
            }
        }
        prevenu = true;
    };
    for (auto& action : d.actions) {
        if (auto* n = std::get_if<Noter>(&action)) {
            if (n->sourdine.empty()) {
                journal_.ecrire(n->texte);
            } else {
                noter(n->sourdine, std::move(n->texte));
            }
        } else if (auto* f = std::get_if<Fermer>(&action)) {
            std::shared_ptr<protocole::Connexion> c;
            {
                std::lock_guard verrou(mu_);
                if (auto it = connexions_.find(f->lien); it != connexions_.end()) {
                    // Taken out of the map under the lock and closed outside it. The end of
                    // `accueillir` does the same, so whichever finds the entry first closes the
                    // connection.
                    c = std::move(it->second);
                    connexions_.erase(it);
                }
            }
            if (c) c->fermer();
        } else if (auto* r = std::get_if<Rappeler>(&action)) {
            plateforme::apres(ex_, r->delai, prevenir_);
        } else if (auto* a = std::get_if<Envoyer>(&action)) {
            // The screen learns of the change before any wait.
            prevenir();
            std::shared_ptr<protocole::Connexion> c;
            {
                std::lock_guard verrou(mu_);
                // A shared copy, not a reference into the map: another task may erase the entry
                // while this one waits on the write.
                if (auto it = connexions_.find(a->lien); it != connexions_.end()) c = it->second;
            }
            // Stands when the link has no connection left, so that a press sent to it ends like
            // one whose write failed.
            plateforme::Echec e = Erreur("connexion remplacée ou perdue");
            if (c) {
                plateforme::Echec ecrit = co_await protocole::Connexion::envoyer(std::move(c), std::move(a->ligne));
                e = std::move(ecrit);
            }
            if (a->appui) {
                Decisions suite;
                {
                    std::lock_guard verrou(mu_);
                    // The rules hear of the write's outcome in both cases, and what they decide
                    // goes through this same function. `e` must still be whole here; it is moved
                    // only further down.
                    suite = regles_->transmis(a->appui, e, horloge());
                    minuter(suite);
                }
                plateforme::Echec ignore = co_await executer(std::move(suite));
                (void)ignore;  // a press's end is never vital
            }
            // The first failure that matters is kept: `Appuyer` reports it to its caller, and
            // `accueillir` ends the connection on it. A failed line that is neither vital nor part
            // of a press is passed over.
            if (e && (a->vitale || a->appui) && !echec) echec = std::move(e);
        }
    }
    prevenir();
    co_return echec;
}

asio::awaitable<Erreur> Registre::Servir(tcp::acceptor ecouteur, std::shared_ptr<protocole::ServeurTls> tls) {
    // Named, not a temporary of the co_await: g++ 12 destroys such a
    // temporary twice when the suspended frame is destroyed (at shutdown),
    // and this one holds a reference count.
    plateforme::Accueil accueil = [this, tls](tcp::socket socket) { return accueillir(std::move(socket), tls); };
    Erreur fin = co_await plateforme::accepter(ecouteur, std::move(accueil), journal_, "machines");
    co_return fin;
}

// Follows one connection from its arrival to its closing. Before `ouvrir` it may simply return, as
// the rules know nothing of it yet; from there on, each outcome of the greeting leads down to
// `finir` and the removal from the map.
asio::awaitable<void> Registre::accueillir(tcp::socket socket, std::shared_ptr<protocole::ServeurTls> tls) {
    boost::system::error_code ec;
    // What the screen sends a machine is a few short lines; a machine that
    // stops reading is then noticed by the write deadline after some hundred
    // lines, not after the megabytes a loopback or LAN socket would take,
    // which it would read and run, stale, once it woke up.
    socket.set_option(asio::socket_base::send_buffer_size(tamponEnvoi), ec);
    const tcp::endpoint point = socket.remote_endpoint(ec);
    // The address cannot be read if the peer has already gone; such connections share the name "?"
    // at the gate and in the journal's keys.
    const std::string pair = ec ? std::string("?") : plateforme::adresseDe(point.address());
    // A place at the gate until the greeting is read; making room may close
    // an older silent connection (Portes).
    PlaceAccueil place = entrer(pair, socket.native_handle());
    // The handshake, if any, counts in the greeting's deadline.
    const auto echeance = steady_clock::now() + durees.Bonjour;
    // `pair` is captured by reference: it lives in this coroutine's frame, which lasts through the
    // awaited handshake.
    protocole::NoterRefus noterRefus = [this, &pair](std::string_view genre, std::string ligne) {
        noter(fmt::format("{} {}", pair, genre), std::move(ligne));
    };
    auto flux = co_await protocole::ouvrirFlux(std::move(socket), point, tls.get(), echeance, noterRefus);
    if (!flux) co_return;
    auto conn = std::make_shared<protocole::Connexion>(std::move(*flux));
    protocole::Lecteur lecteur(conn->flux());
    // The deadline is a fixed moment, not a fresh delay: if 5 s are allowed and the handshake took
    // 3, 2 are left.
    protocole::Lecture bonjour = co_await lecteur.Lire(echeance);
    // Given back as soon as this read ends, whatever it gave. Kept longer, the place would count
    // an established machine among the silent ones and expose it to eviction.
    place.rendre();
    if (bonjour.genre != protocole::Lecture::Genre::message) {
        conn->fermer();
        co_return;
    }
    conn->demarrer(durees.Ecriture, journal_, "machines : écriture");
    Lien lien;
    Decisions d;
    {
        std::lock_guard verrou(mu_);
        lien = regles_->ouvrir();
        // Registered in the same locked block as the greeting, before `executer` runs, so that a
        // line to send or a closing decided by `saluer` finds its connection.
        connexions_[lien] = conn;
        d = regles_->saluer(lien, bonjour.message, horloge(), pair);
        minuter(d);
    }
    std::string fin;
    plateforme::Echec echec = co_await executer(std::move(d));
    // Three ways on: a failed vital write ends the connection with its text; a link that is no
    // longer current or already closed leaves `fin` empty; otherwise the heartbeat starts and
    // reading begins.
    if (echec) {
        fin = echec->texte();
    } else if (connexion(lien)) {
        plateforme::lancer(conn->socket().get_executor(), battre(lien), journal_, "machines : battement");
        std::string raison = co_await ecouter(lien, *conn, lecteur);
        fin = std::move(raison);
    }
    {
        std::lock_guard verrou(mu_);
        d = regles_->finir(lien, fin, horloge());
        minuter(d);
    }
    plateforme::Echec ignore = co_await executer(std::move(d));
    (void)ignore;  // the connection's end writes nothing
    // A refused or replaced connection is closed already.
    std::shared_ptr<protocole::Connexion> reste;
    {
        std::lock_guard verrou(mu_);
        if (auto it = connexions_.find(lien); it != connexions_.end()) {
            reste = std::move(it->second);
            connexions_.erase(it);
        }
    }
    if (reste) reste->fermer();
}

// Returns the reason for the end, which `accueillir` hands to `finir`.
asio::awaitable<std::string> Registre::ecouter(Lien lien, protocole::Connexion& c, protocole::Lecteur& l) {
    using Genre = protocole::Lecture::Genre;
    for (;;) {
        // The silence deadline starts afresh with each read, so whatever message arrives pushes it
        // back.
        protocole::Lecture lu = co_await l.Lire(steady_clock::now() + durees.Silence);
        Decisions d;
        switch (lu.genre) {
            case Genre::message: {
                std::lock_guard verrou(mu_);
                d = regles_->recevoir(lien, lu.message, horloge());
                minuter(d);
                break;
            }
            case Genre::fin:
                // A reason recorded on the connection itself is preferred to the general text.
                if (!c.rupture().empty()) co_return c.rupture();
                co_return "connexion fermée par la machine";
            case Genre::delai:
                co_return "rien reçu en " + plateforme::dureeCompacte(durees.Silence);
            case Genre::reseau:
                if (!c.rupture().empty()) co_return c.rupture();
                co_return lu.erreur.texte();
            case Genre::illisible:
            case Genre::tropLongue: {
                std::lock_guard verrou(mu_);
                // Unlike the endings above, this one goes through the rules: their decisions are
                // still carried out below, and the loop stops once they are marked `coupee`.
                d = regles_->couper(lien, lu.erreur.texte(), horloge());
                minuter(d);
                break;
            }
        }
        // Read before `d` is moved into `executer`.
        const bool coupee = d.coupee;
        plateforme::Echec ignore = co_await executer(std::move(d));
        (void)ignore;  // a refusal's write may fail: the connection ends anyway
        if (coupee) co_return "coupée";
    }
}

// Holds the link rather than the connection between beats, so it does not keep a closed one alive.
// It notices the end at the next beat, up to one `Battement` later.
asio::awaitable<void> Registre::battre(Lien lien) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer minuterie(ex);
    protocole::Message battement;
    battement.Type = protocole::TypeMessage::battement;
    const std::string ligne = protocole::ligneDe(battement);
    for (;;) {
        minuterie.expires_after(durees.Battement);
        // With `as_tuple` an error is returned instead of thrown; it is left aside because the
        // lookup that follows decides whether to go on.
        co_await minuterie.async_wait(asio::as_tuple(asio::use_awaitable));
        auto c = connexion(lien);
        if (!c) break;
        plateforme::Echec echec = co_await protocole::Connexion::envoyer(std::move(c), ligne);
        if (echec) break;  // the reading loop ends the connection
    }
}

// The caller shares ownership of the bytes, so they stay readable after the lock is released.
std::shared_ptr<const plateforme::json::Octets> Registre::Icone(std::string_view e) const {
    std::lock_guard verrou(mu_);
    return regles_->icone(e);
}

// Made under a single lock, so the machines in the list all belong to the same moment.
std::vector<Machine> Registre::Vue() const {
    std::lock_guard verrou(mu_);
    return regles_->vue(horloge());
}

plateforme::Echec Registre::Incoherence() const {
    std::lock_guard verrou(mu_);
    return regles_->incoherence();
}

}  // namespace tabloire::machines
