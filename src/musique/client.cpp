// What plays: the players of the music server, the one shown, its track, the
// speakers; and the favourites with their one-minute cache.

#include "musique/ma.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "plateforme/texte.hpp"

namespace tabloire {

using plateforme::Erreur;

namespace {

constexpr std::chrono::seconds fraicheurFavoris{60};
// Bound on the clock gaps added to a position: a gap of a day or more is taken for clocks that
// disagree, not for playing time.
constexpr double unJour = 86400;

double secondesEpoque(std::chrono::system_clock::time_point t) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) /
           1e9;
}

}  // namespace

// A share from 0 to 1: 90 s of 360 give 0.25. A zero duration returns early, which also avoids the
// division.
double Morceau::Progression() const {
    if (Duree <= 0 || Position < 0) return 0;
    if (Position > Duree) return 1;
    return Position / Duree;
}

// Reads the first three components and ignores the rest: {255, 128, 0} gives "#ff8000". Too few,
// or one out of range, gives an empty text, which `lirePalette` takes as no colour.
std::string hexRVB(const std::vector<std::int64_t>& c) {
    if (c.size() < 3) return {};
    for (std::size_t i = 0; i < 3; ++i) {
        if (c[i] < 0 || c[i] > 255) return {};
    }
    return fmt::format("#{:02x}{:02x}{:02x}", c[0], c[1], c[2]);
}

// A missing or unreadable palette gives empty colours, not an error, so the track is still shown.
Palette lirePalette(const plateforme::json::Brut& brut) {
    Palette p;
    if (brut.texte.empty()) return p;
    paletteMA m;
    if (plateforme::json::decoder(brut.texte, m)) return p;
    p.Accent = hexRVB(m.OnDark);
    // Used only when OnDark is absent or invalid.
    if (p.Accent.empty()) p.Accent = hexRVB(m.Accent);
    p.Sombre = hexRVB(m.BackgroundDark);
    return p;
}

Morceau morceauDe(const lecteurMA& l, std::chrono::system_clock::time_point maintenant) {
    Morceau m;
    // -1 stands for a volume the player does not give, distinct from 0.
    m.Volume = l.VolumeLevel ? *l.VolumeLevel : -1;
    m.Position = l.ElapsedTime;
    m.Joue = l.PlaybackState == "playing";
    // The elapsed time was true when it was last updated, so a playing track is moved on by the
    // time since: 30 s noted 12 s ago gives 42 s. A paused one stays at 30 s. The result may
    // exceed the duration; `Progression` then gives 1.
    if (m.Joue && l.ElapsedTimeLastUpdated > 0) {
        double ecart = secondesEpoque(maintenant) - l.ElapsedTimeLastUpdated;
        if (ecart > 0 && ecart < unJour) m.Position += ecart;
    }
    if (l.CurrentMedia) {
        m.Titre = l.CurrentMedia->Title;
        m.Artiste = l.CurrentMedia->Artist;
        m.Album = l.CurrentMedia->Album;
        m.Pochette = l.CurrentMedia->ImageURL;
        m.Duree = l.CurrentMedia->Duration;
        m.Palette = lirePalette(l.CurrentMedia->Palette);
    }
    m.Enceinte = l.Name;
    m.Lecteur = l.PlayerID;
    return m;
}

std::vector<Enceinte> enceintesDe(const std::vector<lecteurMA>& lecteurs, std::string_view choisi) {
    std::vector<Enceinte> enceintes;
    for (const auto& l : lecteurs) {
        if (l.Available == false || l.Enabled == false) continue;
        // A hidden player stays listed while it is the remembered one.
        if (l.HideInUI && l.PlayerID != choisi) continue;
        enceintes.push_back({l.PlayerID, l.Name});
    }
    return enceintes;
}

std::string pochetteDe(const favoriMA& f) {
    for (const auto& i : f.Metadata.Images) {
        if (i.Type == "thumb" && i.RemotelyAccessible && i.Path.starts_with("https://")) return i.Path;
    }
    return {};
}

// Corrects `l` in place, so it must run before `morceauDe` reads it. An unreadable answer leaves
// the player's own figures.
void positionDeFile(lecteurMA& l, std::string_view reponse) {
    fileMA f;
    if (plateforme::json::decoder(reponse, f)) return;
    // Both fields are replaced together: `morceauDe` adds the time since the second to the first,
    // and a mixed pair would give a wrong position.
    if (f.FlowMode && f.ElapsedTimeLastUpdated > 0) {
        l.ElapsedTime = f.ElapsedTime;
        l.ElapsedTimeLastUpdated = f.ElapsedTimeLastUpdated;
    }
}

std::vector<Favori> favorisDe(const std::vector<favoriMA>& items, std::string_view type) {
    std::vector<Favori> groupe;
    for (const auto& f : items) {
        // Without a URI a favourite could not be matched by `Jouer`, and without a name it could
        // not be sorted or shown.
        if (f.URI.empty() || f.Name.empty()) continue;
        groupe.push_back({f.URI, f.Name, std::string(type), pochetteDe(f)});
    }
    trierParNom(groupe);
    return groupe;
}

// Sorts indices, not favourites, so each name is lowered once and not at every comparison. For
// "b", "A", "a" the order is 1, 2, 0, giving "A", "a", "b"; equal keys keep their incoming order.
void trierParNom(std::vector<Favori>& favoris) {
    std::vector<std::string> cles;
    cles.reserve(favoris.size());
    for (const auto& f : favoris) cles.push_back(plateforme::minuscules(f.Nom));
    std::vector<std::size_t> ordre(favoris.size());
    std::iota(ordre.begin(), ordre.end(), std::size_t{0});
    std::stable_sort(ordre.begin(), ordre.end(), [&cles](std::size_t a, std::size_t b) { return cles[a] < cles[b]; });
    std::vector<Favori> tries;
    tries.reserve(favoris.size());
    // `ordre` holds each index once, so no favourite is moved from twice.
    for (auto k : ordre) tries.push_back(std::move(favoris[k]));
    favoris = std::move(tries);
}

// A true answer must be followed by `recu`, which alone clears `enCours_`. The start instant kept
// there also sets how long views wait and whether the read counts as slow.
bool Lectures::demander(Instant t) {
    if (enCours_) return false;
    if (rate_ && t - rate_->fin < reglage_.relance) return false;
    // A reading no view has shown yet, because it came after they gave up.
    if (connue_ && !connue_->montree && !rate_ && t - connue_->fin < reglage_.reprise) return false;
    enCours_ = t;
    return true;
}

// The limit runs from the start of the read, not from the view's arrival: with an `attente` of 2
// s, a view coming 1.5 s into the read waits 0.5 s. Nullopt means there is nothing to wait for.
std::optional<Lectures::Instant> Lectures::attendre(Instant t) const {
    if (!enCours_) return std::nullopt;
    const Instant limite = *enCours_ + reglage_.attente;
    if (t >= limite) return std::nullopt;
    return limite;
}

// The cases are tested in order. A silent server gives the last reading with a notice while it is
// within `garde`, else an error; a quick failure gives its error at once, even if an older reading
// exists; a success gives the reading.
Apercu Lectures::servir(Instant t, std::chrono::system_clock::time_point maintenant) {
    Apercu a;
    // The read in flight has had its time, or the last one failed only after
    // the views had stopped waiting: the server does not answer.
    if (enCours_ || (rate_ && rate_->lent)) {
        // A failure already known explains more than the general text, even while a new read is in
        // flight.
        const std::string pourquoi = rate_ ? rate_->erreur.texte() : std::string(silence);
        if (connue_ && t - connue_->fin <= reglage_.garde) {
            a.lecture = connue_->lecture;
            a.avis = pourquoi;
        } else {
            a.erreur = pourquoi;
        }
        // Remembers that a view was told of the silence, so that the next success in `recu` asks
        // for the pages to be woken.
        silence_ = true;
    } else if (rate_) {
        a.erreur = rate_->erreur.texte();
    } else if (connue_) {
        a.lecture = connue_->lecture;
        a.repond = true;
        // From now on `demander` no longer holds back a new read on account of this reading.
        connue_->montree = true;
    } else {
        a.erreur = silence;
    }
    if (a.lecture && a.lecture->morceau && a.lecture->morceau->Joue && connue_) {
        // Moved on as the track plays, from the time it was read.
        const double ecart = std::chrono::duration<double>(maintenant - connue_->lue).count();
        // Added to the copy being returned: the stored position stays as read, and successive
        // views do not pile up their gaps.
        if (ecart > 0 && ecart < unJour) a.lecture->morceau->Position += ecart;
    }
    return a;
}

Lectures::Issue Lectures::recu(plateforme::Resultat<CeQuiJoue> r, Instant fin, std::chrono::system_clock::time_point maintenant) {
    Issue issue;
    // Must be worked out before `enCours_` is cleared. At or past `attente`, the waiting views
    // have given up, and `servir` then treats the failure as silence.
    const bool lent = enCours_ && fin - *enCours_ >= reglage_.attente;
    enCours_.reset();
    // This count is what the views waiting in `Present` watch; it moves on a failure too.
    ++tours_;
    if (r) {
        connue_ = Connue{std::move(*r), fin, maintenant, false};
        rate_.reset();
        // Signals once for a silence, however many views saw it.
        issue.signaler = std::exchange(silence_, false);
        issue.ligne = panne_.succes(maintenant);
    } else {
        issue.ligne = panne_.echec(r.erreur().texte(), r.erreur().journal(), maintenant);
        // `connue_` is left in place for `servir` to fall back on.
        rate_ = Rate{r.erreur(), fin, lent};
    }
    return issue;
}

void Lectures::commande() {
    // Counts the reading as shown, so the next view asks for a fresh one and does not reuse this
    // one.
    if (connue_) connue_->montree = true;
}

ClientMA::ClientMA(std::string base, std::string jeton, plateforme::HorlogeMurale horloge, AttachesMA attaches)
    : Base(std::move(base)),
      Jeton(std::move(jeton)),
      horloge_(std::move(horloge)),
      attaches_(std::move(attaches)),
      client_(std::chrono::milliseconds(3000)),
      lectures_(attaches_.reglage) {}

// Decides under the lock, launches without it because the read may run in place and needs the
// mutex itself, then waits for what remains of the read's time and serves whatever is known.
Apercu ClientMA::Present() {
    const auto t = attaches_.monotone();
    bool lancer = false;
    std::uint64_t tour = 0;
    {
        std::lock_guard verrou(mu_);
        lancer = !arrete_ && lectures_.demander(t);
        // Taken under the same lock as the decision: a read that ends before the wait begins has
        // already changed the count, so its wake-up cannot be missed.
        tour = lectures_.tours();
    }
    if (lancer) attaches_.fond.executer([this] { lireEnFond(); });
    std::unique_lock verrou(mu_);
    if (auto limite = lectures_.attendre(attaches_.monotone())) {
        const auto reste = *limite - attaches_.monotone();
        // The wait releases the mutex, which lets `lireEnFond` record its result; the predicate
        // ignores wake-ups that no finished read caused.
        lu_.wait_for(verrou, reste, [&] { return lectures_.tours() != tour; });
    }
    return lectures_.servir(attaches_.monotone(), maintenant());
}

void ClientMA::lireEnFond() {
    // Whatever happens, the read ends (a read left in flight would hold every
    // later view to "ne répond pas"), and nothing escapes into the pool.
    plateforme::Resultat<CeQuiJoue> r = Erreur("lecture interrompue");
    std::chrono::system_clock::time_point mur{};
    Lectures::Instant fin{};
    try {
        r = Lire();
        mur = maintenant();
        fin = attaches_.monotone();
    } catch (const std::exception& x) {
        r = Erreur(plateforme::texteException(x));
    }
    Lectures::Issue issue;
    {
        std::lock_guard verrou(mu_);
        issue = lectures_.recu(std::move(r), fin, mur);
    }
    lu_.notify_all();
    attaches_.fond.rapporter(issue.ligne, issue.signaler);
}

// The cached list whatever its age, without asking the server; empty until a refill has succeeded.
std::vector<Favori> ClientMA::FavorisConnus() const {
    std::lock_guard verrou(mu_);
    return favoris_;
}

void ClientMA::arreter() {
    {
        std::lock_guard verrou(mu_);
        // Set before the interruption, so that no view starts a read after it.
        arrete_ = true;
    }
    client_.interrompre();
}

std::chrono::system_clock::time_point ClientMA::maintenant() const {
    // An empty clock function falls back to the system's.
    return horloge_ ? horloge_() : std::chrono::system_clock::now();
}

std::string ClientMA::Dernier() const {
    std::lock_guard verrou(mu_);
    return dernier_;
}

plateforme::Resultat<std::vector<lecteurMA>> ClientMA::lecteurs() {
    auto corps = lire("players/all", nullptr);
    if (!corps) return corps.erreur();
    return decoderListe<lecteurMA>(*corps);
}

void ClientMA::positionDeLaFile(lecteurMA& l) {
    // The queue is the active source's when the player names one, otherwise the player's own. A
    // failed request is not reported: the position from the players' list then stands.
    std::string file = l.ActiveSource.empty() ? l.PlayerID : l.ActiveSource;
    ArgumentsMA args{{"queue_id", file}};
    auto corps = lire("player_queues/get", &args);
    if (corps) positionDeFile(l, *corps);
}

Morceau ClientMA::montrer(lecteurMA& l) {
    {
        std::lock_guard verrou(mu_);
        // Stored in its own locked block, because a network request follows.
        dernier_ = l.PlayerID;
    }
    positionDeLaFile(l);
    return morceauDe(l, maintenant());
}

// A playing player wins at once. With A and B paused and B remembered, B is chosen; if neither is
// remembered, A is. When none qualifies, the remembered player is left unchanged.
std::optional<Morceau> ClientMA::choisir(std::vector<lecteurMA>& lecteurs) {
    std::string dernier = Dernier();
    lecteurMA* candidat = nullptr;
    for (auto& l : lecteurs) {
        if (!l.CurrentMedia) continue;
        if (l.PlaybackState == "playing") return montrer(l);
        // Among the paused ones: the first, unless the remembered one comes later.
        if (l.PlaybackState == "paused" && (!candidat || l.PlayerID == dernier)) candidat = &l;
    }
    if (!candidat) return std::nullopt;
    return montrer(*candidat);
}

plateforme::Resultat<CeQuiJoue> ClientMA::Lire() {
    if (Jeton.empty()) return Erreur(ErrJetonAbsent);
    auto liste = lecteurs();
    if (!liste) return liste.erreur();
    CeQuiJoue l;
    // Must come before the speakers: `montrer` updates the remembered player, and `Dernier` hands
    // it to `enceintesDe`, which would otherwise drop it if it is hidden.
    l.morceau = choisir(*liste);
    l.enceintes = enceintesDe(*liste, Dernier());
    return l;
}

plateforme::Resultat<std::vector<Favori>> ClientMA::Favoris() {
    if (Jeton.empty()) return Erreur(ErrJetonAbsent);
    {
        std::unique_lock verrou(mu_);
        if (favorisLus_ && maintenant() - *favorisLus_ < fraicheurFavoris) return favoris_;
        // One refill at a time: views arriving together after the expiry
        // would otherwise each ask the music server. The others wait for it
        // and take what it got, the list or its error.
        if (remplissageEnCours_) {
            // A count, not the flag: another refill may start before this waiter wakes, and the
            // flag would then be true again.
            auto tour = remplissages_;
            favorisRemplis_.wait(verrou, [&] { return remplissages_ != tour; });
            if (echecDuRemplissage_) return *echecDuRemplissage_;
            return favoris_;
        }
        remplissageEnCours_ = true;
    }
    // The waiters are released on every path, an exception's included.
    struct Fin {
        ClientMA& client;
        // Preset for the case where `remplirFavoris` throws; both normal outcomes replace it.
        plateforme::Echec echec = Erreur("remplissage des favoris interrompu");
        ~Fin() {
            std::lock_guard verrou(client.mu_);
            client.remplissageEnCours_ = false;
            ++client.remplissages_;
            client.echecDuRemplissage_ = std::move(echec);
            client.favorisRemplis_.notify_all();
        }
    } fin{*this};
    auto resultat = remplirFavoris();
    if (resultat) {
        // This lock ends with its block, before `fin` is destroyed and takes the same mutex. A
        // failure changes neither the list nor its date, so the next caller tries again.
        std::lock_guard verrou(mu_);
        favoris_ = *resultat;
        favorisLus_ = maintenant();
        fin.echec.reset();
    } else {
        fin.echec = resultat.erreur();
    }
    return resultat;
}

// All or nothing: one failed type drops the groups already read, so a partial list never reaches
// the cache. Names are sorted within a type, and the types follow the order of `typesFavoris`.
plateforme::Resultat<std::vector<Favori>> ClientMA::remplirFavoris() {
    std::vector<Favori> resultat;
    for (std::string_view type : typesFavoris) {
        ArgumentsMA args{{"favorite", true}, {"limit", std::int64_t{50}}};
        auto corps = lire(fmt::format("music/{}/library_items", type), &args);
        if (!corps) return corps.erreur();
        auto items = decoderListe<favoriMA>(*corps);
        if (!items) return items.erreur();
        std::vector<Favori> groupe = favorisDe(*items, type);
        resultat.insert(resultat.end(), groupe.begin(), groupe.end());
    }
    return resultat;
}

// The URI must be in the favourites list, which may come from the cache, so no other media is sent
// to the player. An empty speaker or a missing token is refused before any request.
plateforme::Echec ClientMA::Jouer(const std::string& lecteur, const std::string& uri) {
    if (lecteur.empty()) return Erreur(ErrDemandeInvalide).envelopper("", " : aucune enceinte désignée");
    if (Jeton.empty()) return Erreur(ErrJetonAbsent);
    auto favoris = Favoris();
    if (!favoris) return favoris.erreur();
    for (const auto& f : *favoris) {
        if (f.URI == uri)
            return envoyer("player_queues/play_media", ArgumentsMA{{"queue_id", lecteur}, {"media", uri}}, delaiDemarrage);
    }
    return Erreur(ErrDemandeInvalide)
        .envelopper("", fmt::format(" : {} n'est pas un favori", plateforme::guillemets(uri)));
}

}  // namespace tabloire
