/*
 * Keeps a connection to the screen and runs the commands its presses ask for. boucle calls
 * converser for one connection after another, with growing waits; converser greets, sends the keys
 * and their states, then hands each admitted press to executer, which reports through envoyer on
 * courante_. battre and scruter run beside it, for heartbeats and for watching processes. Each
 * welcome raises generation_, by which a coroutine started earlier knows that its connection has
 * been replaced. An index k names the same key in declaration_.Touches, etats_ and admission_.
 * finir ends it all: it stops the connection, then waits for lances_ to empty.
 */
#include "agent/agent.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "plateforme/descripteur.hpp"
#include "plateforme/ecoute.hpp"
#include "plateforme/lancement.hpp"
#include "plateforme/texte.hpp"

extern char** environ;

namespace tabloire::agent {

namespace asio = boost::asio;
using protocole::IssueAppui;
using asio::ip::tcp;
using Horloge = std::chrono::steady_clock;

namespace {

// A small file of the proc tree, whole up to `auPlus` bytes; empty when it
// cannot be read (the process has gone meanwhile).
std::string lireCourt(int dossier, const std::string& chemin, std::size_t auPlus) {
    // The path is relative to the open directory `dossier`, as in "1234/comm".
    plateforme::Descripteur f(::openat(dossier, chemin.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return {};
    std::string contenu(auPlus, '\0');
    ssize_t n = 0;
    do {
        n = ::read(f.fd, contenu.data(), contenu.size());
    } while (n < 0 && errno == EINTR);
    // A failed read gives -1 and an empty file 0: both leave an empty string, which the caller
    // skips.
    contenu.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return contenu;
}

// A connection opened close-on-exec (Asio's own open does not ask for it),
// tried on each address in turn.
asio::awaitable<boost::system::error_code> connecter(tcp::socket& socket, const tcp::resolver::results_type& points) {
    // The answer when the list of addresses is empty; otherwise the error of the last address
    // tried replaces it.
    boost::system::error_code derniere = asio::error::host_not_found;
    for (const auto& point : points) {
        const tcp::endpoint e = point.endpoint();
        boost::system::error_code ec;
        // A failed attempt leaves the socket open, and assign refuses an open socket.
        socket.close(ec);
        plateforme::Descripteur fd(::socket(e.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
        if (fd.fd < 0) {
            derniere = boost::system::error_code(errno, boost::system::system_category());
            continue;
        }
        socket.assign(e.protocol(), fd.fd, ec);
        if (ec) {
            derniere = ec;
            continue;
        }
        // The socket owns the descriptor from here. Letting go only after assign has succeeded
        // leaves fd to close it on failure, and keeps it from being closed twice on success.
        fd.lacher();
        auto [erreur] = co_await socket.async_connect(e, asio::as_tuple(asio::use_awaitable));
        if (!erreur) co_return erreur;
        derniere = erreur;
        if (erreur == asio::error::operation_aborted) break;  // out of time
    }
    boost::system::error_code ignore;
    socket.close(ignore);
    co_return derniere;
}

std::string texteDe(const protocole::Lecture& l, std::chrono::nanoseconds silence) {
    using G = protocole::Lecture::Genre;
    switch (l.genre) {
        case G::fin: return "l'écran a fermé la connexion";
        case G::delai: return "l'écran ne dit plus rien depuis " + plateforme::dureeCompacte(silence);
        case G::reseau: return "réseau : " + l.erreur.texte();
        default: return l.erreur.texte();
    }
}

}  // namespace

// One pass over the process tree, gathering two sets of names for `present`. A root that cannot be
// opened gives an empty reading, in which no process is present.
ReleveProcessus ReleveProcessus::lire(const std::string& racine) {
    ReleveProcessus r;
    std::unique_ptr<DIR, int (*)(DIR*)> dossier(::opendir(racine.c_str()), ::closedir);  // O_CLOEXEC in glibc
    if (!dossier) return r;
    const int fd = ::dirfd(dossier.get());
    while (const dirent* e = ::readdir(dossier.get())) {
        const std::string_view pid = e->d_name;
        // Only names made of digits are processes: "1234" is read, "self" and "meminfo" are passed
        // over.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
        std::string comm = lireCourt(fd, std::string(pid) + "/comm", 64);
        if (const auto fin = comm.find('\n'); fin != std::string::npos) comm.resize(fin);
        if (!comm.empty()) r.comms.insert(std::move(comm));
        // The program of a command line: its first argument, up to the first NUL.
        std::string ligne = lireCourt(fd, std::string(pid) + "/cmdline", 4096);
        // "/usr/bin/foo", NUL, "--x" becomes "/usr/bin/foo", and its file name "foo" is kept. A
        // kernel thread has an empty command line and adds nothing here; its comm alone represents
        // it.
        if (const auto fin = ligne.find('\0'); fin != std::string::npos) ligne.resize(fin);
        std::string programme = std::filesystem::path(ligne).filename().string();
        if (!programme.empty()) r.programmes.insert(std::move(programme));
    }
    return r;
}

// Linux cuts comm to 15 characters, so the name is cut likewise before that comparison:
// "gnome-text-editor" is sought as "gnome-text-edit" among the comms, and whole among the
// programs.
bool ReleveProcessus::present(const std::string& nom) const {
    if (nom.empty()) return false;
    return comms.contains(std::string_view(nom).substr(0, 15)) || programmes.contains(nom);
}

Agent::Agent(asio::any_io_executor ex, Configuration configuration, Declaration declaration,
             plateforme::Journal& journal, Durees durees, std::string racineProc)
    : ex_(std::move(ex)),
      configuration_(std::move(configuration)),
      declaration_(std::move(declaration)),
      journal_(journal),
      durees_(durees),
      racineProc_(std::move(racineProc)),
      etats_(declaration_.Touches.size()),
      admission_(declaration_.Touches.size()),
      environnement_(environ),
      vides_(ex_),
      attente_(ex_) {
    // A TLS setup that fails does not throw: its text is kept, and converser returns it as the
    // reason at each attempt, before any connection is opened. A tls_ left empty without a fault
    // means a connection in clear.
    auto tls = chiffrement(configuration_);
    if (tls) {
        tls_ = std::move(*tls);
    } else {
        fauteTls_ = tls.erreur().texte();
    }
}

void Agent::demarrer() {
    plateforme::lancer(ex_, boucle(), journal_, "machine : connexion");
    plateforme::lancer(ex_, scruter(), journal_, "machine : processus");
}

// Ends the connection and the wait between two attempts, but leaves the launched processes alone:
// finir deals with those. arrete_ is set before anything is woken, so that boucle finds it set and
// returns instead of connecting again.
void Agent::arreter() {
    arrete_ = true;
    if (courante_) courante_->fermer();
    courante_.reset();
    attente_.cancel();
}

// Stops in two stages, SIGTERM then SIGKILL, each followed by a bounded wait. arreter comes first
// because executer launches nothing once arrete_ is set: from then on lances_ can only shrink, as
// executer and attendreFin call oublier for what has ended.
asio::awaitable<void> Agent::finir() {
    arreter();
    if (lances_.empty()) co_return;
    journal_.ecrire("machine : fin de", lances_.size(), "processus lancé(s) : SIGTERM");
    for (const auto& p : lances_) p->signaler(SIGTERM);
    const bool finis = co_await attendreLances(Horloge::now() + durees_.Sursis);
    if (finis) co_return;
    journal_.ecrire("machine :", lances_.size(), "processus encore là après", plateforme::dureeCompacte(durees_.Sursis),
                    ": SIGKILL");
    for (const auto& p : lances_) p->tuer();
    // Reaped at once unless stuck in the kernel, which would keep the agent
    // from ever ending.
    const bool recoltes = co_await attendreLances(Horloge::now() + std::chrono::seconds(5));
    if (!recoltes) {
        journal_.ecrire("machine :", lances_.size(), "processus encore là après SIGKILL : l'agent s'arrête sans eux");
    }
}

// Waits until lances_ is empty or the deadline passes; true when it is empty. oublier cancels the
// timer to wake this wait, so an error means "look again" and no error means the deadline came.
asio::awaitable<bool> Agent::attendreLances(Horloge::time_point echeance) {
    vides_.expires_at(echeance);
    while (!lances_.empty()) {
        auto [ec] = co_await vides_.async_wait(asio::as_tuple(asio::use_awaitable));
        // The last process may be forgotten just as the timer expires, too late for the cancel to
        // count: the list decides, not the timer.
        if (!ec) co_return lances_.empty();
    }
    co_return true;
}

void Agent::oublier(const std::shared_ptr<Processus>& p) {
    std::erase(lances_, p);
    if (lances_.empty()) vides_.cancel();
}

// Connects again until the agent stops. The wait doubles after each attempt up to AttenteMax: with
// a first wait of 1 s and a maximum of 30 s, it goes 1, 2, 4, 8, 16, 30, 30.
asio::awaitable<void> Agent::boucle() {
    auto attente = durees_.PremiereAttente;
    while (!arrete_) {
        bool accueillie = false;
        const std::string raison = co_await converser(accueillie);
        if (arrete_) break;
        if (accueillie) attente = durees_.PremiereAttente;  // welcomed: the delays start again
        // A refused token will not be accepted by asking often.
        if (raison.find("jeton refusé") != std::string::npos) attente = durees_.AttenteMax;
        journal_.ecrire("machine :", raison, "; nouvelle tentative dans", plateforme::dureeCompacte(attente));
        attente_.expires_after(attente);
        auto [ec] = co_await attente_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        attente = std::min(2 * attente, durees_.AttenteMax);
    }
}

// One connection, from the greeting to its end; why it ended. `accueillie`
// tells whether the screen welcomed it.
asio::awaitable<std::string> Agent::converser(bool& accueillie) {
    const std::string& ecran = configuration_.Ecran;
    const auto morceaux = plateforme::hoteEtPort(ecran);  // checked with the configuration
    if (!morceaux) co_return morceaux.erreur().texte();
    if (!fauteTls_.empty()) co_return fauteTls_;
    tcp::resolver resolveur(ex_);
    auto [erreurNom, points] = co_await resolveur.async_resolve(std::string(morceaux->hote), std::string(morceaux->port),
                                                                asio::as_tuple(asio::use_awaitable));
    if (erreurNom) co_return fmt::format("{} : {}", ecran, erreurNom.message());

    tcp::socket socket(ex_);
    // This time covers the connection alone, all addresses together. The TLS opening and the wait
    // for the welcome each get a deadline of their own, again of length Bienvenue.
    asio::steady_timer minuterie(ex_, durees_.Bienvenue);
    // The first to finish cancels the other, and the group resumes only when both have ended:
    // connecter no longer uses `socket` and `points`, which it holds by reference. ordre[0] is 0
    // when the connection finished first, 1 when the timer did.
    auto [ordre, exception, erreurConnexion, sonnee] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex_, connecter(socket, points), asio::deferred),
                                                         minuterie.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)sonnee;
    // Only when the connection finished first is its exception a real one; after the timer it may
    // merely tell of the cancellation. For the same reason the timer is tested before
    // erreurConnexion.
    if (ordre[0] == 0 && exception) std::rethrow_exception(exception);
    if (ordre[0] == 1) co_return fmt::format("{} : pas de connexion en {}", ecran, plateforme::dureeCompacte(durees_.Bienvenue));
    if (erreurConnexion) co_return fmt::format("{} : {}", ecran, erreurConnexion.message());
    // Short lines, one after the other ("pris", then the state, the outcome):
    // none waits for the acknowledgement of the one before.
    boost::system::error_code ignore;
    socket.set_option(tcp::no_delay(true), ignore);

    // With TLS, nothing goes out before the screen's certificate is verified.
    std::optional<protocole::Flux> flux;
    if (tls_) {
        auto ouvert = co_await tls_->ouvrir(std::move(socket), std::string(morceaux->hote),
                                            Horloge::now() + durees_.Bienvenue);
        if (!ouvert) co_return fmt::format("{} : {}", ecran, ouvert.erreur().texte());
        flux.emplace(std::move(*ouvert));
    } else {
        flux.emplace(std::move(socket));
    }
    auto c = std::make_shared<protocole::Connexion>(std::move(*flux));
    c->demarrer(durees_.Ecriture, journal_, "machine : écriture");
    protocole::Message bonjour;
    bonjour.Type = protocole::TypeMessage::bonjour;
    bonjour.Protocole = protocole::Version;
    bonjour.Machine = configuration_.Machine;
    bonjour.Jeton = configuration_.Jeton;
    plateforme::Echec e = co_await protocole::Connexion::envoyer(c, protocole::ligneDe(bonjour));
    if (e) {
        c->fermer();
        co_return "bonjour : " + e->texte();
    }
    protocole::Lecteur lecteur(c->flux());
    auto accueil = co_await lecteur.Lire(Horloge::now() + durees_.Bienvenue);
    if (accueil.genre != protocole::Lecture::Genre::message) {
        c->fermer();
        co_return "accueil : " + texteDe(accueil, durees_.Bienvenue);
    }
    if (accueil.message.Type == protocole::TypeMessage::refus) {
        c->fermer();
        co_return "refus de l'écran : " + accueil.message.Raison;
    }
    if (accueil.message.Type != protocole::TypeMessage::bienvenue) {
        c->fermer();
        co_return "accueil : réponse " + plateforme::guillemets(accueil.message.Type.texte(), 40) + " au lieu de bienvenue";
    }

    // Raised only on a welcome, so a failed attempt leaves it unchanged. battre and the presses of
    // this connection carry this value: a press taken under 3 that ends under 4 knows that its
    // report has no reader left.
    const std::uint64_t generation = ++generation_;
    accueillie = true;
    courante_ = c;
    journal_.ecrire("machine : accueillie par l'écran", ecran, "avec", declaration_.Touches.size(), "touche(s)");
    protocole::Message touches;
    touches.Type = protocole::TypeMessage::touches;
    touches.Touches = declaration_.Touches;
    touches.Erreur = declaration_.Erreur;
    envoyer(touches);
    // After a cut, the outcomes that came meanwhile travel in "dernier".
    for (std::size_t k = 0; k < etats_.size(); ++k) envoyer(etatDe(k));
    plateforme::lancer(ex_, battre(generation), journal_, "machine : battement");

    std::string raison;
    for (;;) {
        // Each read gets a fresh deadline, so whatever message the screen sends, a heartbeat
        // included, puts off the end by a whole Silence.
        auto l = co_await lecteur.Lire(Horloge::now() + durees_.Silence);
        if (l.genre != protocole::Lecture::Genre::message) {
            raison = texteDe(l, durees_.Silence);
            break;
        }
        const protocole::Message& m = l.message;
        if (m.Type == protocole::TypeMessage::refus) {
            raison = "refus de l'écran : " + m.Raison;
            break;
        }
        if (m.Type != protocole::TypeMessage::appui) continue;  // "battement", and what a later screen may add
        const auto& liste = declaration_.Touches;
        const auto it = std::find_if(liste.begin(), liste.end(), [&](const protocole::Touche& t) { return t.ID == m.Touche; });
        if (it == liste.end()) {
            rendreCompte(m.Numero, IssueAppui::echoue, "touche inconnue : " + plateforme::guillemets(m.Touche, 40));
            continue;
        }
        const auto k = static_cast<std::size_t>(it - liste.begin());
        // The run is taken here, before the coroutine is launched, so that a second press on the
        // same key read right after is refused. The place then moves into executer, whose end
        // gives it back even on an exception.
        auto place = admission_.prendre(k);
        if (!place) {
            journal_.ecrire("machine : appui", m.Numero, "sur", m.Touche, ": echoue", place.erreur().texte());
            rendreCompte(m.Numero, IssueAppui::echoue, place.erreur().texte());
            continue;
        }
        plateforme::lancer(ex_, executer(k, m.Numero, generation, std::move(*place)), journal_, "machine : appui");
    }
    // From here to the next welcome envoyer drops what it is given; the presses still running go
    // on, and their outcome stays in etats_.
    if (generation_ == generation) courante_.reset();
    c->fermer();
    co_return raison;
}

// Beats for one connection. The tests come after the wait: a coroutine left from an earlier
// connection wakes once more, sees another generation_ or no courante_, and ends without sending,
// so two never beat together on a connection.
asio::awaitable<void> Agent::battre(std::uint64_t generation) {
    asio::steady_timer minuterie(ex_);
    for (;;) {
        minuterie.expires_after(durees_.Battement);
        co_await minuterie.async_wait(asio::as_tuple(asio::use_awaitable));
        if (arrete_ || generation_ != generation || !courante_) co_return;
        protocole::Message b;
        b.Type = protocole::TypeMessage::battement;
        envoyer(b);
    }
}

asio::awaitable<void> Agent::scruter() {
    asio::steady_timer minuterie(ex_);
    bool cherche = false;
    // When no key names a process, the loop below is never entered and the coroutine ends at once.
    for (std::size_t k = 0; k < etats_.size(); ++k) cherche = cherche || !configuree(k).Processus.empty();
    while (!arrete_ && cherche) {
        // One pass over the processes for all the keys.
        const ReleveProcessus releve = ReleveProcessus::lire(racineProc_);
        for (std::size_t k = 0; k < etats_.size(); ++k) {
            const std::string& nom = configuree(k).Processus;
            if (nom.empty()) continue;
            const bool present = releve.present(nom);
            // Only a change is sent. One seen while disconnected is still recorded, and converser
            // sends the state of every key at the next welcome.
            if (etats_[k].ouverte == present) continue;
            etats_[k].ouverte = present;
            envoyer(etatDe(k));
        }
        minuterie.expires_after(durees_.Scrutation);
        co_await minuterie.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Runs one press from "pris" to its outcome. `place` is held meanwhile, so the first state sent
// says that the key is running.
asio::awaitable<void> Agent::executer(std::size_t k, std::uint64_t numero, std::uint64_t generation,
                                      Admission::Place place) {
    const ToucheConfiguree& t = configuree(k);
    rendreCompte(numero, IssueAppui::pris);
    envoyer(etatDe(k));

    Issue issue;
    // The agent may have stopped between the press and this point. Nothing suspends between this
    // test and the push into lances_, so finir finds whatever was launched.
    auto lance = arrete_ ? plateforme::Resultat<std::shared_ptr<Processus>>(plateforme::Erreur("l'agent s'arrête"))
                         : Processus::lancer(ex_, t.Commande, t.Dossier, environnement_);
    if (!lance) {
        issue = {IssueAppui::echoue, lance.erreur().texte()};
    } else if (t.Genre == protocole::GenreTouche::commande) {
        auto p = *lance;
        lances_.push_back(p);
        // An empty result means that the delay ran out with the process still there.
        auto fin = co_await p->attendre(Horloge::now() + std::chrono::seconds(t.Delai));
        if (fin) {
            issue = issueDe(*fin);
        } else {
            p->tuer();
            // Waits without a deadline so that the killed process is reaped before it is
            // forgotten; until then it stays in lances_, where finir waits for it too.
            co_await p->attendre(Horloge::time_point::max());
            issue = {IssueAppui::echoue, fmt::format("délai de {} s dépassé : arrêtée", t.Delai)};
        }
        oublier(p);
    } else {
        // An application that still runs after a moment is launched; it is
        // reaped whenever it ends.
        auto p = *lance;
        lances_.push_back(p);
        auto fin = co_await p->attendre(Horloge::now() + durees_.Installation);
        if (fin) {
            issue = issueDe(*fin);
            oublier(p);
        } else {
            // The press ends here as "fait" while the application lives on: its key can be pressed
            // again and it no longer counts in enVol, but it stays in lances_, so finir signals it
            // as well.
            issue = {IssueAppui::fait, {}};
            plateforme::lancer(ex_, attendreFin(p), journal_, "machine : application");
        }
    }
    if (issue.detail.empty()) {
        journal_.ecrire("machine : appui", numero, "sur", t.ID, ":", plateforme::texte(issue.issue));
    } else {
        journal_.ecrire("machine : appui", numero, "sur", t.ID, ":", plateforme::texte(issue.issue), issue.detail);
    }
    // Given back before the last etatDe, which reads admission_: otherwise the final state would
    // still show the key as running.
    place.rendre();
    etats_[k].dernier = issue;
    etats_[k].quand = Horloge::now();
    // The number belongs to the connection that sent the press. If another has replaced it, no
    // report goes out, and the outcome travels only in the state sent below.
    if (generation_ == generation) rendreCompte(numero, issue.issue, issue.detail);
    envoyer(etatDe(k));
}

// Takes its own share of the process, since executer, which launched it, returns long before the
// application ends.
asio::awaitable<void> Agent::attendreFin(std::shared_ptr<Processus> p) {
    co_await p->attendre(Horloge::time_point::max());
    oublier(p);
}

// `c` is passed by value: the connection outlives this write even if courante_ is dropped
// meanwhile.
asio::awaitable<void> Agent::envoyerLigne(std::shared_ptr<protocole::Connexion> c, std::string ligne) {
    // A failed write shuts the socket: the reading side then ends the connection.
    plateforme::Echec ignore = co_await protocole::Connexion::envoyer(std::move(c), std::move(ligne));
    (void)ignore;
}

// Without a connection the message is lost, not queued: states are sent afresh at the next
// welcome, reports are not. The line is built before the coroutine is launched, so `m` may be a
// local of the caller.
void Agent::envoyer(const protocole::Message& m) {
    if (!courante_) return;
    plateforme::lancer(ex_, envoyerLigne(courante_, protocole::ligneDe(m)), journal_, "machine : envoi");
}

void Agent::rendreCompte(std::uint64_t numero, IssueAppui issue, std::string detail) {
    protocole::Message r;
    r.Type = protocole::TypeMessage::compteRendu;
    r.Numero = numero;
    r.Issue = issue;
    r.Detail = std::move(detail);
    envoyer(r);
}

// The declared keys may be fewer than the configured ones: with Indices {0, 2}, k = 1 is the third
// configured key.
const ToucheConfiguree& Agent::configuree(std::size_t k) const { return configuration_.Touches[declaration_.Indices[k]]; }

protocole::Message Agent::etatDe(std::size_t k) const {
    const EtatTouche& e = etats_[k];
    protocole::Message m;
    m.Type = protocole::TypeMessage::etat;
    m.ID = declaration_.Touches[k].ID;
    m.EnCours = admission_.enCours(k);
    m.Ouverte = e.ouverte;
    if (e.dernier) {
        protocole::Issue d;
        d.Issue = e.dernier->issue;
        d.Detail = e.dernier->detail;
        // Counted when the state is built, in whole seconds rounded down: an outcome 90.7 s old is
        // sent as 90. The steady clock keeps a change of the system time from altering it.
        d.Age = std::chrono::duration_cast<std::chrono::seconds>(Horloge::now() - e.quand).count();
        m.Dernier = d;
    }
    return m;
}

}  // namespace tabloire::agent
