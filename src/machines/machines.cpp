#include "machines/machines.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "machines/protocole/connexion.hpp"
#include "plateforme/ecoute.hpp"
#include "plateforme/empreinte.hpp"
#include "plateforme/lancement.hpp"
#include "plateforme/texte.hpp"

namespace machines {

namespace asio = boost::asio;
using plateforme::Erreur;
using plateforme::guillemets;
using std::chrono::steady_clock;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t bornage = 200;
constexpr std::int64_t ageMaximum = 365 * 24 * 3600;  // seconds

protocole::Message messageRefus(std::string raison) {
    protocole::Message m;
    m.Type = protocole::TypeMessage::refus;
    m.Raison = std::move(raison);
    return m;
}

}  // namespace

plateforme::Resultat<Jetons> LireJetons(std::string_view s) {
    Jetons jetons;
    std::size_t numero = 0;
    while (true) {
        ++numero;
        auto fin = s.find(';');
        std::string_view piece = plateforme::sansBlancs(s.substr(0, fin));
        if (!piece.empty()) {
            auto egal = piece.find('=');
            if (egal == std::string_view::npos)
                return Erreur(fmt::format("JETONS_MACHINES : entrée {} sans « = »", numero));
            std::string_view nom = plateforme::sansBlancs(piece.substr(0, egal));
            std::string_view jeton = plateforme::sansBlancs(piece.substr(egal + 1));
            if (auto faute = protocole::VerifierNom(nom)) return faute->envelopper("JETONS_MACHINES : ");
            if (jeton.empty()) return Erreur(fmt::format("JETONS_MACHINES : « {} » sans jeton", nom));
            jetons[std::string(nom)] = std::string(jeton);
        }
        if (fin == std::string_view::npos) break;
        s.remove_prefix(fin + 1);
    }
    return jetons;
}

std::string borner(std::string_view s) {
    if (plateforme::nombreDeCaracteres(s) <= bornage) return std::string(s);
    std::string b(plateforme::premiersCaracteres(s, bornage - 1));
    b += "…";
    return b;
}

std::string empreinte(const plateforme::json::Octets& png) {
    plateforme::Sha256 h;
    h.ajouter(png.data(), png.size());
    auto resume = h.terminer();
    return plateforme::hexadecimal(resume.data(), 8);
}

const protocole::Touche* Registre::machine::touche(std::string_view id) const {
    for (const auto& t : touches) {
        if (t.ID == id) return &t;
    }
    return nullptr;
}

Registre::Registre(Jetons jetons, std::function<void()> prevenir, asio::any_io_executor ex,
                   plateforme::Journal& journal, Durees d, plateforme::HorlogeMurale h)
    : durees(std::move(d)),
      horloge(std::move(h)),
      jetons_(std::move(jetons)),
      prevenir_(prevenir ? std::move(prevenir) : std::function<void()>([] {})),
      ex_(std::move(ex)),
      journal_(journal) {}

Registre::~Registre() = default;

std::unique_ptr<Registre> NouveauRegistre(Jetons jetons, std::function<void()> prevenir, asio::any_io_executor ex,
                                          plateforme::Journal& journal, Durees durees,
                                          plateforme::HorlogeMurale horloge) {
    return std::make_unique<Registre>(std::move(jetons), std::move(prevenir), std::move(ex), journal,
                                      std::move(durees), std::move(horloge));
}

Registre::machine& Registre::fiche(const std::string& nom) {
    auto& f = machines_[nom];
    if (!f) {
        f = std::make_unique<machine>();
        f->nom = nom;
    }
    return *f;
}

bool Registre::prendrePorte() {
    int libres = portes_.load();
    while (libres > 0) {
        if (portes_.compare_exchange_weak(libres, libres - 1)) return true;
    }
    return false;
}

void Registre::rendrePorte() { portes_.fetch_add(1); }

void Registre::armer(std::chrono::nanoseconds delai, std::function<void()> action) {
    plateforme::apres(ex_, delai, std::move(action));
}

asio::awaitable<Erreur> Registre::Servir(tcp::acceptor ecouteur) {
    co_return co_await plateforme::accepter(
        ecouteur, [this](tcp::socket socket) { return accueillir(std::move(socket)); }, journal_, "machines");
}

asio::awaitable<void> Registre::accueillir(tcp::socket socket) {
    // Eight greetings at most are read at once; the next connection is closed
    // unanswered.
    if (!prendrePorte()) {
        boost::system::error_code ignore;
        socket.close(ignore);
        co_return;
    }
    auto conn = std::make_shared<protocole::Connexion>(std::move(socket));
    protocole::Lecteur lecteur(conn->socket());
    protocole::Lecture bonjour = co_await lecteur.Lire(steady_clock::now() + durees.Bonjour);
    rendrePorte();
    if (bonjour.genre != protocole::Lecture::Genre::message) {
        conn->fermer();
        co_return;
    }
    conn->demarrer(durees.Ecriture, journal_, "machines : écriture");
    if (auto raison = refuser(bonjour.message)) {
        co_await protocole::Connexion::envoyer(conn, protocole::ligneDe(messageRefus(*raison)));
        conn->fermer();
        co_return;
    }
    auto [mac, gen] = brancher(bonjour.message.Machine, conn);
    protocole::Message bienvenue;
    bienvenue.Type = protocole::TypeMessage::bienvenue;
    bienvenue.Protocole = protocole::Version;
    std::string fin;
    if (auto echec = co_await ecrire(mac, gen, bienvenue)) {
        fin = echec->texte();
    } else {
        plateforme::lancer(conn->socket().get_executor(), battre(mac, gen), journal_, "machines : battement");
        fin = co_await ecouter(mac, gen, *conn, lecteur);
    }
    debrancher(mac, gen, fin);
}

std::optional<std::string> Registre::refuser(const protocole::Message& m) {
    std::optional<std::string> raison;
    auto attendu = jetons_.find(m.Machine);
    if (m.Type != protocole::TypeMessage::bonjour) {
        raison = "le premier message doit être bonjour";
    } else if (m.Protocole != protocole::Version) {
        raison = fmt::format("protocole {}, l'écran parle le {}", m.Protocole, protocole::Version);
    } else if (attendu == jetons_.end() || !plateforme::egauxEnTempsConstant(m.Jeton, attendu->second)) {
        raison = "jeton refusé";
    }
    if (!raison) return raison;
    if (attendu != jetons_.end()) {
        bool change = false;
        {
            std::lock_guard verrou(mu_);
            machine& f = fiche(m.Machine);
            // A connected machine keeps its connection and its record.
            if (!f.conn) {
                f.refus = borner(*raison);
                change = true;
            }
        }
        if (change) prevenir_();
    }
    journal_.ecrire(fmt::format("machines : {} refusée : {}", guillemets(m.Machine, 40), *raison));
    return raison;
}

std::pair<Registre::machine*, std::uint64_t> Registre::brancher(const std::string& nom, std::shared_ptr<protocole::Connexion> c) {
    std::shared_ptr<protocole::Connexion> ancienne;
    machine* mac;
    std::uint64_t gen;
    {
        std::lock_guard verrou(mu_);
        mac = &fiche(nom);
        ancienne = std::move(mac->conn);
        gen = ++mac->generation;
        mac->conn = std::move(c);
        mac->depuis = horloge();
        mac->refus.clear();
    }
    // The replaced connection's tasks end on their own: its reading fails and
    // its end, of an older generation, changes nothing.
    if (ancienne) ancienne->fermer();
    prevenir_();
    return {mac, gen};
}

asio::awaitable<std::string> Registre::ecouter(machine* mac, std::uint64_t gen, protocole::Connexion& c, protocole::Lecteur& l) {
    using Genre = protocole::Lecture::Genre;
    for (;;) {
        protocole::Lecture lu = co_await l.Lire(steady_clock::now() + durees.Silence);
        switch (lu.genre) {
            case Genre::message:
                if (auto raison = recevoir(mac, gen, lu.message)) {
                    co_await couper(mac, gen, *raison);
                    co_return "coupée";
                }
                continue;
            case Genre::fin:
                if (!c.rupture().empty()) co_return c.rupture();
                co_return "connexion fermée par la machine";
            case Genre::delai:
                co_return "rien reçu en " + plateforme::dureeCompacte(durees.Silence);
            case Genre::reseau:
                if (!c.rupture().empty()) co_return c.rupture();
                co_return lu.erreur.texte();
            case Genre::illisible:
            case Genre::tropLongue:
                co_await couper(mac, gen, lu.erreur.texte());
                co_return "coupée";
        }
    }
}

std::optional<std::string> Registre::recevoir(machine* mac, std::uint64_t gen, const protocole::Message& m) {
    using protocole::TypeMessage;
    if (const auto type = m.Type.valeur()) {
        switch (*type) {
            case TypeMessage::etat: poserEtat(mac, gen, m); return std::nullopt;
            case TypeMessage::touches:
                if (auto faute = protocole::VerifierTouches(m.Touches)) return faute->texte();
                poserTouches(mac, gen, m.Touches, m.Erreur);
                return std::nullopt;
            case TypeMessage::battement: return std::nullopt;
            case TypeMessage::compteRendu: rendreCompte(mac, gen, m); return std::nullopt;
            case TypeMessage::bonjour:
            case TypeMessage::bienvenue:
            case TypeMessage::refus:
            case TypeMessage::appui: break;
        }
    }
    // Unknown, or not a machine's to send once welcomed.
    journal_.ecrire(fmt::format("machines : {} : type {} ignoré", guillemets(mac->nom, 40), guillemets(m.Type.texte(), 40)));
    return std::nullopt;
}

asio::awaitable<void> Registre::battre(machine* mac, std::uint64_t gen) {
    asio::steady_timer minuterie(co_await asio::this_coro::executor);
    protocole::Message battement;
    battement.Type = protocole::TypeMessage::battement;
    for (;;) {
        minuterie.expires_after(durees.Battement);
        co_await minuterie.async_wait(asio::as_tuple(asio::use_awaitable));
        if (co_await ecrire(mac, gen, battement)) break;  // the reading loop ends the connection
    }
}

asio::awaitable<plateforme::Echec> Registre::ecrire(machine* mac, std::uint64_t gen, const protocole::Message& m) {
    std::shared_ptr<protocole::Connexion> c;
    {
        std::lock_guard verrou(mu_);
        if (mac->generation == gen) c = mac->conn;
    }
    if (!c) co_return Erreur("connexion remplacée ou perdue");
    co_return co_await protocole::Connexion::envoyer(std::move(c), protocole::ligneDe(m));
}

asio::awaitable<void> Registre::couper(machine* mac, std::uint64_t gen, std::string raison) {
    co_await ecrire(mac, gen, messageRefus(raison));
    {
        std::lock_guard verrou(mu_);
        if (mac->generation == gen) mac->refus = borner(raison);
    }
    journal_.ecrire(fmt::format("machines : {} coupée : {}", guillemets(mac->nom, 40), raison));
}

void Registre::debrancher(machine* mac, std::uint64_t gen, const std::string& raison) {
    {
        std::lock_guard verrou(mu_);
        if (mac->generation != gen || !mac->conn) return;
        mac->conn->fermer();
        mac->conn.reset();
        auto maintenant = horloge();
        mac->depuis = maintenant;
        for (auto& [id, a] : mac->appuis) {
            if (a.terminal()) continue;
            a.etape = Etape::sansNouvelles;
            a.detail = "machine injoignable";
            a.a = maintenant;
        }
    }
    journal_.ecrire(fmt::format("machines : {} déconnectée : {}", guillemets(mac->nom, 40), raison));
    prevenir_();
}

void Registre::poserTouches(machine* mac, std::uint64_t gen, std::vector<protocole::Touche> touches,
                            const std::string& erreur) {
    {
        std::lock_guard verrou(mu_);
        if (mac->generation != gen) return;
        mac->touches = std::move(touches);
        mac->erreur = borner(erreur);
        mac->empreintes.clear();
        mac->icones.clear();
        std::set<std::string_view> declarees;
        for (auto& t : mac->touches) {
            declarees.insert(t.ID);
            if (t.Icone.PNG.empty()) continue;
            std::string e = empreinte(t.Icone.PNG);
            mac->empreintes[t.ID] = e;
            auto& icone = mac->icones[e];
            if (!icone) icone = std::make_shared<const plateforme::json::Octets>(std::move(t.Icone.PNG));
            plateforme::json::Octets().swap(t.Icone.PNG);  // the bytes live once, in `icones`
        }
        std::erase_if(mac->etats, [&](const auto& e) { return !declarees.count(e.first); });
        std::erase_if(mac->appuis, [&](const auto& a) { return !declarees.count(a.first); });
    }
    prevenir_();
}

void Registre::poserEtat(machine* mac, std::uint64_t gen, const protocole::Message& m) {
    {
        std::lock_guard verrou(mu_);
        if (mac->generation != gen || !mac->touche(m.ID)) return;
        etat& e = mac->etats[m.ID];
        if (m.Ouverte) e.ouverte = *m.Ouverte;
        if (m.EnCours) e.enCours = *m.EnCours;
        if (m.Dernier) {
            protocole::Issue d = *m.Dernier;
            d.Issue = borner(d.Issue.texte());
            d.Detail = borner(d.Detail);
            d.Age = std::clamp<std::int64_t>(d.Age, 0, ageMaximum);
            e.dernierA = horloge() - std::chrono::seconds(d.Age);
            e.dernier = std::move(d);
        }
    }
    prevenir_();
}

std::shared_ptr<const plateforme::json::Octets> Registre::Icone(std::string_view e) const {
    std::lock_guard verrou(mu_);
    for (const auto& [nom, mac] : machines_) {
        auto it = mac->icones.find(std::string(e));
        if (it != mac->icones.end()) return it->second;
    }
    return nullptr;
}

std::vector<Machine> Registre::Vue() const {
    std::lock_guard verrou(mu_);
    auto maintenant = horloge();
    std::vector<Machine> vue;
    vue.reserve(machines_.size());
    // The map keeps its names in byte order.
    for (const auto& [nom, mac] : machines_) {
        Machine m;
        m.Nom = nom;
        m.Joignable = mac->conn != nullptr;
        if (mac->depuis) m.Depuis = maintenant - *mac->depuis;
        m.Erreur = mac->erreur;
        m.Refus = mac->refus;
        if (!mac->touches.empty()) {
            auto& touches = m.Touches.emplace();
            touches.reserve(mac->touches.size());
            for (const auto& t : mac->touches) {
                Touche v;
                v.ID = t.ID;
                v.Libelle = t.Libelle;
                v.Genre = t.Genre.texte();
                v.Emoji = t.Icone.Emoji;
                if (auto e = mac->empreintes.find(t.ID); e != mac->empreintes.end()) v.Icone = e->second;
                v.Confirmer = t.Confirmer;
                if (auto e = mac->etats.find(t.ID); e != mac->etats.end()) {
                    v.Ouverte = e->second.ouverte;
                    v.EnCours = e->second.enCours;
                    if (e->second.dernier) {
                        v.Dernier = e->second.dernier->Issue.texte();
                        v.DernierDetail = e->second.dernier->Detail;
                        v.DernierAge = maintenant - e->second.dernierA;
                    }
                }
                if (auto a = mac->appuis.find(t.ID); a != mac->appuis.end() && visible(a->second, maintenant)) {
                    v.Retour = plateforme::texte(a->second.etape);
                    v.RetourDetail = a->second.detail;
                }
                touches.push_back(std::move(v));
            }
        }
        vue.push_back(std::move(m));
    }
    return vue;
}

plateforme::Echec Registre::Incoherence() const {
    std::lock_guard verrou(mu_);
    for (const auto& [nom, mac] : machines_) {
        auto faute = [&nom = nom](std::string quoi) { return Erreur(fmt::format("{} : {}", guillemets(nom, 40), quoi)); };
        if (mac->nom != nom) return faute("fiche sous un autre nom");
        if (mac->touches.size() > protocole::touchesMaximum)
            return faute(fmt::format("{} touches", mac->touches.size()));
        for (const auto& t : mac->touches) {
            // The bytes live in `icones` alone.
            if (!t.Icone.PNG.empty()) return faute(fmt::format("touche {} qui garde son PNG", t.ID));
        }
        for (const auto& [id, e] : mac->empreintes) {
            if (!mac->touche(id)) return faute(fmt::format("empreinte de la touche {} non déclarée", id));
            auto icone = mac->icones.find(e);
            if (icone == mac->icones.end() || !icone->second)
                return faute(fmt::format("empreinte {} de la touche {} sans icône", e, id));
            if (empreinte(*icone->second) != e) return faute(fmt::format("icône {} d'une autre empreinte", e));
        }
        for (const auto& [e, png] : mac->icones) {
            bool tenue = std::any_of(mac->empreintes.begin(), mac->empreintes.end(),
                                     [&e = e](const auto& p) { return p.second == e; });
            if (!tenue) return faute(fmt::format("icône {} qu'aucune touche ne tient", e));
        }
        for (const auto& [id, a] : mac->appuis) {
            if (!mac->touche(id)) return faute(fmt::format("appui {} sur la touche {} non déclarée", a.numero, id));
            if (a.numero == 0 || a.numero > numero_) return faute(fmt::format("appui numéroté {}", a.numero));
            if (!mac->conn && !a.terminal())
                return faute(fmt::format("appui {} « {} » sans connexion", a.numero, plateforme::texte(a.etape)));
        }
        for (const auto& [id, e] : mac->etats) {
            if (!mac->touche(id)) return faute(fmt::format("état de la touche {} non déclarée", id));
        }
    }
    return std::nullopt;
}

}  // namespace machines
