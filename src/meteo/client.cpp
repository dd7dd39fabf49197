// The weather client: the place, resolved once, and the current weather,
// fetched in the background and kept up to 3 hours while the service fails.

#include "meteo/om.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "plateforme/json/lecture.hpp"
#include "plateforme/texte.hpp"

namespace tabloire {

using plateforme::Erreur;

// Works byte by byte, so a UTF-8 letter gives one escape per byte: "Saint-Étienne" becomes
// "Saint-%C3%89tienne".
std::string nomDansRequete(std::string_view nom) {
    std::string q;
    for (char c : nom) {
        const auto o = static_cast<unsigned char>(c);
        // isalnum needs the unsigned value, a negative char being undefined there; the bound keeps
        // out bytes that some locale counts as letters.
        if (std::isalnum(o) != 0 && o < 0x80) {
            q += c;
        } else if (c == ' ') {
            q += '+';
        } else if (c == '-' || c == '.' || c == '_' || c == '~' || c == ',' || c == '\'') {
            q += c;
        } else {
            q += fmt::format("%{:02X}", o);
        }
    }
    return q;
}

namespace {

constexpr std::size_t limiteReponse = 1024 * 1024;

// The reason the service gives with a refusal: {"error":true,"reason":"…"}.
struct refusOM {
    std::string Reason;
};
constexpr auto champsJSON(const refusOM*) {
    using namespace plateforme::json;
    return std::tuple{champ("reason", &refusOM::Reason)};
}

// The whole text must be one number: "48.85" is read, "48.85N" is not, because `fin` must reach
// the end.
std::optional<double> reel(std::string_view s) {
    s = plateforme::sansBlancs(s);
    if (s.empty()) return std::nullopt;
    // from_chars takes a leading '-' but not a '+': without this, "+2.35" would be refused.
    if (s.front() == '+') s.remove_prefix(1);
    double x = 0;
    auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
    // from_chars reads "inf" and "nan" too: no place on Earth, such a text is a name.
    if (ec != std::errc() || fin != s.data() + s.size() || !std::isfinite(x)) return std::nullopt;
    return x;
}

}  // namespace

// Splits on every comma, so a name holding one makes a fourth part and is refused. "Paris" has a
// single part: nullopt sends `position` to the search by name.
std::optional<coordonnees> couple(std::string_view s) {
    std::vector<std::string_view> parts;
    while (true) {
        auto virgule = s.find(',');
        // Without a further comma `virgule` is npos and substr takes the rest, so the last part is
        // stored before the loop ends.
        parts.push_back(s.substr(0, virgule));
        if (virgule == std::string_view::npos) break;
        s.remove_prefix(virgule + 1);
    }
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    auto lat = reel(parts[0]);
    auto lon = reel(parts[1]);
    if (!lat || !lon) return std::nullopt;
    coordonnees c{*lat, *lon, {}};
    std::string_view nom = parts.size() == 3 ? plateforme::sansBlancs(parts[2]) : std::string_view{};
    // Without a name the figures stand in for it as they were typed: "48.85,2.35" shows as "48.85,
    // 2.35".
    c.nom = nom.empty() ? fmt::format("{}, {}", plateforme::sansBlancs(parts[0]), plateforme::sansBlancs(parts[1]))
                        : std::string(nom);
    return c;
}

plateforme::Resultat<Meteo> meteoDe(const previsionOM& p, std::string lieu) {
    if (p.Error) return Erreur(fmt::format("open-meteo : {}", p.Reason));
    // A null figure is one the model lacks, not a 0 °C or a clear sky.
    const std::pair<bool, const char*> figures[] = {
        {p.Current.Temperature2m.has_value(), "temperature_2m"},
        {p.Current.ApparentTemperature.has_value(), "apparent_temperature"},
        {p.Current.WeatherCode.has_value(), "weather_code"},
        {p.Daily.Min.empty() || p.Daily.Min.front().has_value(), "temperature_2m_min"},
        {p.Daily.Max.empty() || p.Daily.Max.front().has_value(), "temperature_2m_max"},
    };
    // Passing this loop is what makes the dereferences below valid. An empty daily list passes and
    // gives 0 further down; a list whose first value is null does not.
    for (auto [lue, nom] : figures) {
        if (!lue) return Erreur(fmt::format("open-meteo : relevé incomplet, sans {}", nom));
    }
    Meteo m;
    m.Lieu = std::move(lieu);
    m.Temperature = *p.Current.Temperature2m;
    m.Ressenti = *p.Current.ApparentTemperature;
    m.Vent = p.Current.WindSpeed10m;
    m.Code = *p.Current.WeatherCode;
    m.Jour = p.Current.IsDay == 1;
    m.Min = p.Daily.Min.empty() ? 0 : *p.Daily.Min.front();
    m.Max = p.Daily.Max.empty() ? 0 : *p.Daily.Max.front();
    return m;
}

plateforme::Resultat<coordonnees> lieuDe(const rechercheOM& r, std::string_view nom) {
    if (r.Results.empty()) return Erreur(fmt::format("lieu introuvable : {}", plateforme::guillemets(nom)));
    // The name kept is the service's own, not the text that was searched.
    return coordonnees{r.Results[0].Latitude, r.Results[0].Longitude, r.Results[0].Name};
}

// Returning true commits the caller: until `recu` is called, every later request is turned down.
// With a reading begun at 12:00, a view at 12:14:59 starts nothing; one at 12:15:00 may start a
// fetch, if the spacing after failures permits it.
bool Releves::demander(Instant t) {
    if (enCours_) return false;
    // A reading from the future (the clock was set back) is not fresh.
    if (dernier_ && t >= releve_ && t - releve_ < fraicheur) return false;
    if (!relance_.permise(t)) return false;
    enCours_ = true;
    return true;
}

// A reading begun at 12:00 is still given at 15:00:00 sharp; past that, the last failure explains
// its absence.
plateforme::Resultat<Meteo> Releves::servir(Instant t) const {
    if (dernier_ && t - releve_ <= peremption) {
        Meteo m = *dernier_;
        // Clamped at 0 for a clock set back since the reading. The explicit type makes both
        // arguments agree whatever the clock's tick.
        m.Age = std::max<std::chrono::nanoseconds>(t - releve_, std::chrono::nanoseconds(0));
        return m;
    }
    if (erreur_) return *erreur_;
    return Erreur("aucun relevé encore");
}

// A failure leaves `dernier_` and `releve_` alone, which is how `servir` can go on giving the old
// reading. A success clears the stored error and the spacing of attempts.
Releves::Issue Releves::recu(plateforme::Resultat<Meteo> r, Instant debut, Instant fin) {
    enCours_ = false;
    Issue issue;
    if (r) {
        dernier_ = std::move(*r);
        // Dated from the start of the fetch, so the age shown counts the time the request took.
        releve_ = debut;
        erreur_.reset();
        relance_.succes();
        issue.nouveau = true;
        issue.ligne = panne_.succes(fin);
    } else {
        relance_.echec(fin);
        issue.ligne = panne_.echec(r.erreur().texte(), r.erreur().journal(), fin);
        erreur_ = r.erreur();
    }
    return issue;
}

ClientMeteo::ClientMeteo(std::string lieu, std::string basePrevisions, std::string baseGeocodage,
                         plateforme::HorlogeMurale horloge, plateforme::Attaches attaches)
    : Lieu(std::move(lieu)),
      previsions_(std::move(basePrevisions)),
      geocodage_(std::move(baseGeocodage)),
      horloge_(std::move(horloge)),
      attaches_(std::move(attaches)),
      client_(std::chrono::milliseconds(6000)) {}

// Returns nullopt on success. `cible` is to be used only then, since a decoding that fails may
// come after part of it was filled.
template <class T>
plateforme::Echec ClientMeteo::lireJSON(const std::string& url, T& cible) {
    auto r = client_.obtenir(url, limiteReponse);
    if (!r) return r.erreur();
    if (r->statut >= 400) {
        // The service says why it refuses ("Latitude must be in range…"): the
        // journal gets its words.
        refusOM refus;
        // `decoder` returns an error or nothing, hence the negation; a refusal whose body cannot
        // be read is reported by its status alone.
        if (!plateforme::json::decoder(r->corps, refus) && !refus.Reason.empty())
            return Erreur(fmt::format("{} a répondu {} : {}", url, r->texteStatut, refus.Reason));
        return Erreur(fmt::format("{} a répondu {}", url, r->texteStatut));
    }
    if (auto e = plateforme::json::decoder(r->corps, cible)) {
        // The text stopped too early because the body was cut at the limit: saying so is more
        // useful than a syntax error. Other malformed bodies keep the decoder's message.
        if (e->finPrematuree && r->coupe)
            return Erreur(fmt::format("{} : réponse de plus de {} octets", url, limiteReponse));
        return Erreur(e->message);
    }
    return std::nullopt;
}

// Tries the stored place, then coordinates in the text, then the search. Only a success is stored,
// so a failed search is made again by the next fetch.
plateforme::Resultat<coordonnees> ClientMeteo::position() {
    if (position_) return *position_;
    std::string_view lieu = plateforme::sansBlancs(Lieu);
    if (lieu.empty()) return Erreur("aucun lieu : poser METEO");
    if (auto c = couple(lieu)) {
        position_ = *c;
        return *c;
    }
    rechercheOM r;
    if (auto e = lireJSON(geocodage_ + "/v1/search?count=1&language=fr&name=" + nomDansRequete(lieu), r)) return *e;
    auto trouve = lieuDe(r, lieu);
    if (trouve) position_ = *trouve;
    return trouve;
}

plateforme::Resultat<Meteo> ClientMeteo::relever() {
    auto c = position();
    if (!c) return c.erreur();
    // Four decimals are about 11 m of latitude: 48.856614 is sent as 48.8566.
    std::string url = fmt::format(
        "{}/v1/forecast?latitude={:.4f}&longitude={:.4f}&current=temperature_2m,apparent_temperature,weather_code,"
        "wind_speed_10m,is_day&daily=temperature_2m_max,temperature_2m_min&forecast_days=1&timezone=auto",
        previsions_, c->lat, c->lon);
    previsionOM p;
    if (auto e = lireJSON(url, p)) return *e;
    return meteoDe(p, c->nom);
}

// The lock is taken twice and let go in between, because the fetch may run in place and
// `rafraichir` takes the same mutex. In that case the second half already serves the new reading.
plateforme::Resultat<Meteo> ClientMeteo::Actuelle() {
    const auto maintenant = horloge_();
    bool lancer = false;
    {
        std::lock_guard verrou(mu_);
        // `arrete_` comes first: `demander` would otherwise mark as in flight a fetch that nobody
        // launches.
        lancer = !arrete_ && releves_.demander(maintenant);
    }
    // The task keeps `this`, so the client must outlive it.
    if (lancer) attaches_.executer([this, maintenant] { rafraichir(maintenant); });
    std::lock_guard verrou(mu_);
    return releves_.servir(horloge_());
}

void ClientMeteo::rafraichir(std::chrono::system_clock::time_point debut) {
    // Whatever happens, the fetch ends (one left in flight would stop every
    // later one), and nothing escapes into the pool.
    plateforme::Resultat<Meteo> releve = Erreur("relevé interrompu");
    std::chrono::system_clock::time_point fin = debut;
    try {
        releve = relever();
        fin = horloge_();
    } catch (const std::exception& x) {
        releve = Erreur(plateforme::texteException(x));
    }
    Releves::Issue issue;
    {
        std::lock_guard verrou(mu_);
        issue = releves_.recu(std::move(releve), debut, fin);
    }
    // Called with the lock released, so a page woken here can call `Actuelle` without waiting on
    // it.
    attaches_.rapporter(issue.ligne, issue.nouveau);
}

void ClientMeteo::arreter() {
    {
        std::lock_guard verrou(mu_);
        // Set before the interruption: in the other order a view could start a fetch just after
        // it.
        arrete_ = true;
    }
    client_.interrompre();
}

}  // namespace tabloire
