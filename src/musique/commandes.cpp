// The music server's command request (one POST of a command object to
// <Base>/api), its two paths `lire` and `envoyer`, and the screen's transport
// and volume commands.

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "musique/ma.hpp"
#include "plateforme/json/ecriture.hpp"
#include "plateforme/texte.hpp"

namespace tabloire {

using plateforme::Erreur;

namespace {

// Limits handed to `poster`. The body of a `lire` is data its caller decodes, possibly a whole
// list, while `envoyer` only looks in its own for the reason of a refusal.
constexpr std::size_t limiteLecture = 4 * 1024 * 1024;
constexpr std::size_t limiteCommande = 4096;

// Builds the body both paths post, such as
// {"message_id":"tabloire","command":"players/cmd/next","args":{"player_id":"x"}}. A null `args`
// leaves the key out; an empty list still writes an empty object.
std::string objetCommande(std::string_view id, std::string_view commande, const ArgumentsMA* args) {
    std::string texte;
    plateforme::json::EcrivainJSON e(texte);
    e.debutObjet();
    e.cle("message_id");
    e.texte(id);
    e.cle("command");
    e.texte(commande);
    if (args) {
        e.cle("args");
        e.debutObjet();
        for (const auto& [nom, valeur] : *args) {
            e.cle(nom);
            std::visit(
                [&](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    // The last branch takes whatever is neither text nor boolean, today only the
                    // 64-bit integer: a type added to `ValeurMA` needs its own branch before it.
                    if constexpr (std::is_same_v<V, std::string>) {
                        e.texte(v);
                    } else if constexpr (std::is_same_v<V, bool>) {
                        e.booleen(v);
                    } else {
                        e.entier(v);
                    }
                },
                valeur);
        }
        e.finObjet();
    }
    e.finObjet();
    return texte;
}

// The scope a refusal names, as the music server words it ("This command
// requires the queues.control scope"); empty when it names none (an older
// server's "Admin access required"). Only a scope's characters are taken: the
// name goes on the screen.
std::string porteeManquante(std::string_view corps) {
    constexpr std::string_view avant = "requires the ";
    constexpr std::string_view apres = " scope";
    auto debut = corps.find(avant);
    if (debut == std::string_view::npos) return {};
    // From here `debut` is the first character of the name, so " scope" is searched only after it:
    // "requires the queues.control scope" gives "queues.control".
    debut += avant.size();
    auto fin = corps.find(apres, debut);
    // An empty name or one over 64 characters counts as none, and the callers fall back to their
    // general message.
    if (fin == std::string_view::npos || fin == debut || fin - debut > 64) return {};
    auto portee = corps.substr(debut, fin - debut);
    for (char c : portee) {
        bool permis = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '*';
        // One foreign character drops the whole name rather than cutting it: "requires the right
        // admin scope" gives nothing, because of the space.
        if (!permis) return {};
    }
    return std::string(portee);
}

// The page's commands besides "jouer".
struct CommandeMA {
    std::string_view commande;
    std::int64_t pas;  // volume step; 0 for the others
};

// Built once, on the first call. Its views point at string literals, so they stay valid for the
// whole run.
const std::map<std::string_view, CommandeMA>& commandesMA() {
    static const std::map<std::string_view, CommandeMA> table{
        {"lecture-pause", {"players/cmd/play_pause", 0}},
        {"suivant", {"players/cmd/next", 0}},
        {"precedent", {"players/cmd/previous", 0}},
        {"volume-plus", {"players/cmd/volume_set", +5}},
        {"volume-moins", {"players/cmd/volume_set", -5}},
    };
    return table;
}

}  // namespace

// `decoder` returns an error when it fails, hence the negation: a body that does not decode, or
// has no `details`, counts as success.
plateforme::Echec echecDeCommande(std::string_view reponse) {
    detailsMA d;
    if (!plateforme::json::decoder(reponse, d) && !d.Details.empty())
        return Erreur(fmt::format("music assistant : {}", d.Details));
    return std::nullopt;
}

// `decoderListe` calls this once the envelope is decoded, so that a failure told in `details` is
// not taken for an empty list.
plateforme::Echec erreurDeListe(std::string_view details) {
    if (details.empty()) return std::nullopt;
    return Erreur(fmt::format("music assistant : {}", details));
}

// Returns the body undecoded: a failure told in the `details` of an answer below 400 is left for
// the decoding to find, as `decoderListe` does.
plateforme::Resultat<std::string> ClientMA::lire(std::string_view commande, const ArgumentsMA* args) {
    std::string corps = objetCommande("tabloire", commande, args);
    auto r = client_.poster(Base + "/api", corps,
                            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + Jeton}}, limiteLecture);
    if (!r) return r.erreur();
    if (r->statut == 401) return Erreur(fmt::format("jeton refusé ({}) : en régénérer un", r->texteStatut));
    // The token is good, its account lacks a right: a new one would lack it too.
    if (r->statut == 403) {
        std::string portee = porteeManquante(r->corps);
        if (!portee.empty())
            return Erreur(
                fmt::format("lecture refusée ({}) : le jeton n'a pas la portée {} — en poser un depuis un "
                            "compte qui a ce droit",
                            r->texteStatut, portee));
        return Erreur(
            fmt::format("lecture refusée ({}) : le compte du jeton n'a pas ce droit — en poser un depuis un "
                        "compte qui l'a",
                        r->texteStatut));
    }
    if (r->statut >= 400) return Erreur(fmt::format("music assistant a répondu {}", r->texteStatut));
    return std::move(r->corps);
}

plateforme::Echec ClientMA::envoyer(std::string_view commande, const ArgumentsMA& args,
                                    std::optional<std::chrono::milliseconds> delai) {
    {
        // The block frees the lock before the request, which may last seconds. The mark is set
        // before sending, so it stands even if the command then fails.
        std::lock_guard verrou(mu_);
        lectures_.commande();
    }
    std::string corps = objetCommande("tabloire-commande", commande, &args);
    auto r = client_.poster(Base + "/api", corps, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + Jeton}},
                            limiteCommande, delai);
    if (!r) return r.erreur();
    // A view into `r->corps`: it is valid only as long as `r` is neither moved nor destroyed.
    std::string_view reponse = plateforme::sansBlancs(r->corps);
    if (r->statut == 401 || r->statut == 403) {
        std::string portee = porteeManquante(reponse);
        if (!portee.empty())
            return Erreur(
                fmt::format("commande refusée alors que la lecture passe ({}) : le jeton est en lecture seule, "
                            "sans la portée {} — en poser un depuis un compte qui a ce droit",
                            r->texteStatut, portee));
        return Erreur(fmt::format("commande refusée alors que la lecture passe ({} {}) : le jeton n'a sans doute pas la "
                                  "portée players.control — en poser un depuis un compte qui a ce droit",
                                  r->texteStatut, reponse));
    }
    // A status below 400 is not yet a success: the body may still carry `details`.
    if (r->statut < 400) return echecDeCommande(r->corps);
    return Erreur(fmt::format("music assistant a refusé {} : {} {}", commande, r->texteStatut, reponse));
}

// Asks the music server for its players on each call, so the level is not one remembered from an
// earlier reading.
plateforme::Resultat<std::int64_t> ClientMA::volumeDe(const std::string& lecteur) {
    auto liste = lecteurs();
    if (!liste) return liste.erreur();
    for (const auto& l : *liste) {
        if (l.PlayerID != lecteur) continue;
        // An absent level means no volume to set, unlike a level of 0, which is returned as such.
        if (!l.VolumeLevel) return Erreur(fmt::format("l'enceinte {} ne règle pas son volume", l.Name));
        return *l.VolumeLevel;
    }
    return Erreur(fmt::format("enceinte {} introuvable", plateforme::guillemets(lecteur)));
}

// The name, the speaker and the token are checked in that order before any request, so a bad
// demand costs no network wait.
plateforme::Echec ClientMA::Commander(const std::string& lecteur, const std::string& commande) {
    auto trouvee = commandesMA().find(commande);
    if (trouvee == commandesMA().end())
        return Erreur(ErrDemandeInvalide)
            .envelopper("", fmt::format(" : commande {} inconnue", plateforme::guillemets(commande)));
    if (lecteur.empty()) return Erreur(ErrDemandeInvalide).envelopper("", " : aucun lecteur désigné");
    if (Jeton.empty()) return Erreur(ErrJetonAbsent);
    ArgumentsMA args{{"player_id", lecteur}};
    // `volume_set` is given a level, not a step, so the current one is read first: a volume
    // command makes two requests, and a failed read sends nothing.
    if (trouvee->second.pas != 0) {
        auto volume = volumeDe(lecteur);
        if (!volume) return volume.erreur();
        // Kept within 0 to 100: 98 + 5 gives 100, and 3 - 5 gives 0. At a bound the command is
        // still sent, with the same level.
        std::int64_t niveau = std::clamp<std::int64_t>(*volume + trouvee->second.pas, 0, 100);
        args.emplace_back("volume_level", niveau);
    }
    return envoyer(trouvee->second.commande, args);
}

}  // namespace tabloire
