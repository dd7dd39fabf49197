/*
 * Turns the parser's events into writes on C++ objects, through tables of functions chosen by
 * type. For each value the parser first calls valeur(), which fixes the current target and answers
 * whether the value is wanted as events, as raw text or not at all; the event that follows acts on
 * that target. Open objects and lists sit on a stack of frames, used both to find the next target
 * and to build the path shown in error messages. The first refusal stops the parse through a false
 * return, and its message is the one reported.
 */
#include "plateforme/json/lecture.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "plateforme/base64.hpp"
#include "plateforme/json/syntaxe.hpp"
#include "plateforme/texte.hpp"

namespace tabloire::plateforme::json::detail {

// Null reads as 0. Integers beyond 2^53 in size may be rounded, since a double cannot hold them
// all: 9007199254740993 has no exact double.
Refus versReel(double& cible, const Scalaire& s) {
    switch (s.genre) {
        case Genre::nul: cible = 0; return Refus::aucun;
        case Genre::entier: cible = static_cast<double>(s.entier); return Refus::aucun;
        case Genre::naturel: cible = static_cast<double>(s.naturel); return Refus::aucun;
        case Genre::reel:
            // reelDe turns 1e400 into an infinity, which is refused here; 1e-400 arrives as 0 and
            // is accepted.
            if (!std::isfinite(s.reel)) return Refus::horsBornes;
            cible = s.reel;
            return Refus::aucun;
        default: return Refus::type;
    }
}

Refus versOctets(Octets& cible, Scalaire& s) {
    if (s.genre == Genre::nul) {
        cible.clear();
        return Refus::aucun;
    }
    if (s.genre != Genre::texte) return Refus::type;
    auto octets = depuisBase64(*s.texte);
    // The target is written only after a full decode, so bad base64 leaves its former bytes in
    // place.
    if (!octets) return Refus::base64;
    cible = std::move(*octets);
    return Refus::aucun;
}

namespace {

// A double for the text of a JSON number. Past the doubles' range,
// from_chars does not say which way: the power of ten of the first
// significant digit tells an infinity from a zero.
double reelDe(std::string_view texte) {
    double x = 0;
    auto [fin, ec] = std::from_chars(texte.data(), texte.data() + texte.size(), x);
    if (ec != std::errc::result_out_of_range) return x;
    const bool negatif = texte.front() == '-';
    std::size_t i = negatif ? 1 : 0;
    // Digits before the point, or minus the zeros right after "0.", plus the exponent. "123e400"
    // gives 3 + 400 = 403, an infinity; "0.001e-400" gives -2 - 400 = -402, a zero. Only numbers
    // far outside the range get here, so the sign is enough.
    std::int64_t puissance = 0;
    if (texte[i] == '0') {
        if (++i < texte.size() && texte[i] == '.') {
            for (++i; i < texte.size() && texte[i] == '0'; ++i) --puissance;
        }
    } else {
        for (; i < texte.size() && texte[i] >= '0' && texte[i] <= '9'; ++i) ++puissance;
    }
    if (auto e = texte.find_first_of("eE"); e != std::string_view::npos) {
        const bool moins = texte[e + 1] == '-';
        std::int64_t exposant = 0;
        for (std::size_t k = e + 1; k < texte.size(); ++k) {
            // The sign character fails the digit test and is passed over. The cap keeps a long run
            // of exponent digits from overflowing 64 bits.
            if (texte[k] >= '0' && texte[k] <= '9')
                exposant = std::min<std::int64_t>(exposant * 10 + (texte[k] - '0'), 1'000'000'000'000);
        }
        puissance += moins ? -exposant : exposant;
    }
    const double x0 = puissance > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negatif ? -x0 : x0;
}

// An integer's text within 64 bits, as the JSON parser's usual kinds: signed
// when negative, unsigned otherwise.
bool lireEntier(std::string_view texte, Scalaire& s) {
    const char* fin = texte.data() + texte.size();
    // -1 becomes entier, 1 becomes naturel, and 9223372036854775808 still fits naturel. On
    // overflow the kind is already set although the result is false, so the caller must overwrite
    // it.
    if (texte.front() == '-') {
        s.genre = Genre::entier;
        auto [p, ec] = std::from_chars(texte.data(), fin, s.entier);
        return ec == std::errc();
    }
    s.genre = Genre::naturel;
    auto [p, ec] = std::from_chars(texte.data(), fin, s.naturel);
    return ec == std::errc();
}

// A number as error texts quote it: its first 40 characters.
std::string nombreCite(std::string_view texte) {
    if (texte.size() <= 40) return fmt::format("le nombre {}", texte);
    // The text of a number is plain ASCII, so a cut by bytes cannot split a character.
    return fmt::format("le nombre {}…", texte.substr(0, 40));
}

// Drives the targets from the parser's events. The values no target takes
// never reach it: the parser skips them.
class Decodeur final : public Lecteur {
public:
    explicit Decodeur(Cible racine) : racine_(racine) {}

    // Has to run before every event: the event methods use cible_.ops without a null check, which
    // holds because a null one answers ignoree here and no event follows.
    Prise valeur() override {
        cible_ = prendre();
        if (!cible_.ops) return Prise::ignoree;
        return cible_.ops->brut ? Prise::brute : Prise::evenements;
    }

    bool nul() override {
        Scalaire s;
        return scalaire(s, {});
    }
    bool booleen(bool b) override {
        Scalaire s;
        s.genre = Genre::booleen;
        s.booleen = b;
        return scalaire(s, {});
    }
    bool nombre(Nombre n) override {
        Scalaire s;
        // 18446744073709551616 is an integer but exceeds 64 bits: it goes on as a double with
        // grandEntier set, so that an integer field reports it as out of bounds rather than as not
        // an integer.
        if (!n.entier || !lireEntier(n.texte, s)) {
            s.genre = Genre::reel;
            s.reel = reelDe(n.texte);
            s.grandEntier = n.entier;
        }
        return scalaire(s, n.texte);
    }
    bool texte(std::string& t) override {
        Scalaire s;
        s.genre = Genre::texte;
        // A pointer to the parser's own string, so that a text field can move it instead of
        // copying it.
        s.texte = &t;
        return scalaire(s, {});
    }

    bool debutObjet() override {
        if (!cible_.ops->debutObjet || !cible_.ops->debutObjet(cible_.objet)) return refuser("un objet");
        // The frame keeps a copy of the target, because valeur() overwrites cible_ as soon as the
        // first member's value starts.
        cadres_.push_back({Sorte::objet, cible_, {}, {}, 0});
        return true;
    }
    void cle(std::string_view cle) override {
        Cadre& haut = cadres_.back();
        // Copied, since the view may point into a buffer the parser reuses for the next string.
        haut.cle = cle;
        haut.suivante = haut.cible.ops->membre(haut.cible.objet, cle);
    }
    bool debutTableau() override {
        if (!cible_.ops->debutTableau || !cible_.ops->debutTableau(cible_.objet)) return refuser("un tableau");
        cadres_.push_back({Sorte::tableau, cible_, {}, {}, 0});
        return true;
    }
    bool fin() override {
        Cadre& haut = cadres_.back();
        // Checked at the closing bracket and not at the first extra element, so that the message
        // can give the full count.
        if (haut.sorte == Sorte::tableau && haut.cible.auPlus != 0 && haut.index > haut.cible.auPlus) {
            std::size_t compte = haut.index;
            std::size_t borne = haut.cible.auPlus;
            // Popped before the error is built, so that the path names the list and not its last
            // element. This ends the life of haut, hence the two copies above.
            cadres_.pop_back();
            return echouer(fmt::format("{} éléments, {} au plus", compte, borne));
        }
        cadres_.pop_back();
        return true;
    }

    // The cast holds because valeur() answers brute only for a table whose brut flag is set, the
    // one made for Brut.
    void brut(std::string& json) override { static_cast<Brut*>(cible_.objet)->texte = std::move(json); }

    std::optional<ErreurJSON>& erreur() { return erreur_; }

private:
    enum class Sorte { objet, tableau };
    struct Cadre {
        Sorte sorte;
        Cible cible;
        Cible suivante;     // object: where the value of the current key goes
        std::string cle;    // object: the current key, for error messages
        std::size_t index;  // array: the number of elements taken
    };

    // The target of the value that starts now.
    Cible prendre() {
        if (cadres_.empty()) {
            Cible c = racine_;
            racine_ = {};
            return c;
        }
        Cadre& haut = cadres_.back();
        if (haut.sorte == Sorte::objet) {
            Cible c = haut.suivante;
            // Handed out once; the next key sets it again.
            haut.suivante = {};
            return c;
        }
        // With a bound of 2, the third element brings index to 3 and gets a null target: the
        // parser skips it and the list does not grow.
        ++haut.index;
        // Past the bound the elements are only counted, for the error.
        if (haut.cible.auPlus != 0 && haut.index > haut.cible.auPlus) return {};
        return haut.cible.ops->element(haut.cible.objet);
    }

    // Gives the value to the current target and words the refusal, if any. `nombre` is the number
    // as written, for quoting, and is empty for the other kinds.
    bool scalaire(Scalaire& s, std::string_view nombre) {
        Refus r = cible_.ops->scalaire(cible_.objet, s);
        if (r == Refus::aucun) return true;
        std::string recu;
        switch (s.genre) {
            case Genre::booleen: recu = "un booléen"; break;
            case Genre::texte: recu = "un texte"; break;
            case Genre::entier: case Genre::naturel: case Genre::reel: recu = nombreCite(nombre); break;
            case Genre::nul: recu = "null"; break;
        }
        std::string message;
        switch (r) {
            case Refus::pasEntier: message = fmt::format("{} n'est pas un entier", recu); break;
            case Refus::horsBornes: message = fmt::format("{} est hors des bornes permises", recu); break;
            case Refus::base64: message = "texte base64 invalide"; break;
            default: message = fmt::format("{} attendu, pas {}", cible_.ops->attendu, recu); break;
        }
        return echouer(std::move(message));
    }

    bool refuser(std::string_view recu) { return echouer(fmt::format("{} attendu, pas {}", cible_.ops->attendu, recu)); }

    bool echouer(std::string message) {
        std::string chemin = cheminCourant();
        ErreurJSON e;
        e.message = chemin.empty() ? std::move(message) : chemin + " : " + message;
        erreur_ = std::move(e);
        return false;
    }

    // "fenetres[0].contexte": where the faulty value sits.
    std::string cheminCourant() const {
        std::string chemin;
        for (const Cadre& c : cadres_) {
            if (c.sorte == Sorte::objet) {
                if (!chemin.empty()) chemin.push_back('.');
                chemin += premiersCaracteres(c.cle, 40);
            } else {
                // index is raised when an element starts, so the one being read is at index - 1:
                // during the second element the path says [1].
                chemin += fmt::format("[{}]", c.index == 0 ? 0 : c.index - 1);
            }
        }
        return chemin;
    }

    Cible racine_;
    Cible cible_;  // of the value being read
    // From the root to the innermost open container; containers that are skipped or kept raw get
    // no frame.
    std::vector<Cadre> cadres_;
    std::optional<ErreurJSON> erreur_;
};

}  // namespace

std::optional<ErreurJSON> decoderCible(std::string_view texte, Cible racine, Suite suite) {
    Decodeur d(racine);
    auto syntaxe = analyser(texte, d, suite);
    // After a refusal by the decoder the parser stops without an error of its own, so the
    // decoder's must be looked at first or the failure would pass for a success.
    if (d.erreur()) return std::move(d.erreur());
    return syntaxe;
}

}  // namespace tabloire::plateforme::json::detail
