#include "plateforme/json/lecture.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plateforme/base64.hpp"
#include "plateforme/json/ecriture.hpp"
#include "plateforme/texte.hpp"

namespace plateforme::json::detail {

Refus versReel(double& cible, const Scalaire& s) {
    switch (s.genre) {
        case Genre::nul: cible = 0; return Refus::aucun;
        case Genre::entier: cible = static_cast<double>(s.entier); return Refus::aucun;
        case Genre::naturel: cible = static_cast<double>(s.naturel); return Refus::aucun;
        case Genre::reel:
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
    if (!octets) return Refus::base64;
    cible = std::move(*octets);
    return Refus::aucun;
}

namespace {

using nl = nlohmann::json;

// Drives the targets from the parser's events. Containers that no target takes
// are skipped by counting their depth, so nesting costs nothing but a counter.
class Decodeur {
public:
    using number_integer_t = nl::number_integer_t;
    using number_unsigned_t = nl::number_unsigned_t;
    using number_float_t = nl::number_float_t;
    using string_t = nl::string_t;
    using binary_t = nl::binary_t;

    Decodeur(Cible racine, std::size_t taille) : racine_(racine), taille_(taille) {}

    bool null() {
        Scalaire s;
        return scalaire(s, "null");
    }
    bool boolean(bool b) {
        Scalaire s;
        s.genre = Genre::booleen;
        s.booleen = b;
        return scalaire(s, b ? "true" : "false");
    }
    bool number_integer(number_integer_t n) {
        Scalaire s;
        s.genre = Genre::entier;
        s.entier = n;
        return scalaire(s, {});
    }
    bool number_unsigned(number_unsigned_t n) {
        Scalaire s;
        s.genre = Genre::naturel;
        s.naturel = n;
        return scalaire(s, {});
    }
    bool number_float(number_float_t x, const string_t& texte) {
        Scalaire s;
        s.genre = Genre::reel;
        s.reel = x;
        return scalaire(s, texte);
    }
    bool string(string_t& texte) {
        Scalaire s;
        s.genre = Genre::texte;
        s.texte = &texte;
        return scalaire(s, {});
    }
    bool binary(binary_t&) { return true; }  // not produced by the JSON parser

    bool start_object(std::size_t) {
        if (ignore_ > 0) {
            ++ignore_;
            return true;
        }
        if (brut_ > 0) {
            ouvrirBrut('}');
            return true;
        }
        Cible c = prendre();
        if (!c.ops) {
            ignore_ = 1;
            return true;
        }
        if (c.ops->brut) {
            commencerBrut(c);
            ouvrirBrut('}');
            return true;
        }
        if (!c.ops->debutObjet || !c.ops->debutObjet(c.objet)) return refuser(c, "un objet");
        cadres_.push_back({Sorte::objet, c, {}, {}, 0});
        return true;
    }

    bool key(string_t& cle) {
        if (ignore_ > 0) return true;
        if (brut_ > 0) {
            ecrivainBrut_->cle(cle);
            return true;
        }
        Cadre& haut = cadres_.back();
        haut.cle = cle;
        haut.suivante = haut.cible.ops->membre(haut.cible.objet, cle);
        return true;
    }

    bool end_object() { return fin(); }

    bool start_array(std::size_t) {
        if (ignore_ > 0) {
            ++ignore_;
            return true;
        }
        if (brut_ > 0) {
            ouvrirBrut(']');
            return true;
        }
        Cible c = prendre();
        if (!c.ops) {
            ignore_ = 1;
            return true;
        }
        if (c.ops->brut) {
            commencerBrut(c);
            ouvrirBrut(']');
            return true;
        }
        if (!c.ops->debutTableau || !c.ops->debutTableau(c.objet)) return refuser(c, "un tableau");
        cadres_.push_back({Sorte::tableau, c, {}, {}, 0});
        return true;
    }

    bool end_array() { return fin(); }

    bool parse_error(std::size_t position, const std::string& dernier, const nlohmann::detail::exception&) {
        if (!erreur_) {
            ErreurJSON e;
            // The parser counts the end of the input as one more character read.
            if (position > taille_) {
                e.message = "fin inattendue du JSON";
                e.finPrematuree = true;
            } else {
                // The parser hands the whole token read so far: its last
                // character is the one that does not fit.
                std::string jeton = utf8Repare(dernier);
                std::size_t debut = jeton.size();
                while (debut > 0 && (static_cast<unsigned char>(jeton[debut - 1]) & 0xC0) == 0x80) --debut;
                if (debut > 0) --debut;
                e.message = fmt::format("JSON invalide à l'octet {} : {} inattendu", position,
                                        guillemets(std::string_view(jeton).substr(debut)));
            }
            erreur_ = std::move(e);
        }
        return false;
    }

    std::optional<ErreurJSON>& erreur() { return erreur_; }

private:
    enum class Sorte { objet, tableau };
    struct Cadre {
        Sorte sorte;
        Cible cible;
        Cible suivante;   // object: where the value of the current key goes
        std::string cle;  // object: the current key, for error messages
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
            haut.suivante = {};
            return c;
        }
        ++haut.index;
        return haut.cible.ops->element(haut.cible.objet);
    }

    bool scalaire(Scalaire& s, std::string_view texteReel) {
        if (ignore_ > 0) return true;
        if (brut_ > 0) {
            ecrireScalaireBrut(s, texteReel);
            return true;
        }
        Cible c = prendre();
        if (!c.ops) return true;
        if (c.ops->brut) {
            commencerBrut(c);
            ecrireScalaireBrut(s, texteReel);
            finirBrut();
            return true;
        }
        Refus r = c.ops->scalaire(c.objet, s);
        if (r == Refus::aucun) return true;
        std::string recu;
        switch (s.genre) {
            case Genre::booleen: recu = "un booléen"; break;
            case Genre::texte: recu = "un texte"; break;
            case Genre::entier: recu = fmt::format("le nombre {}", s.entier); break;
            case Genre::naturel: recu = fmt::format("le nombre {}", s.naturel); break;
            case Genre::reel: recu = fmt::format("le nombre {}", texteReel); break;
            case Genre::nul: recu = "null"; break;
        }
        std::string message;
        switch (r) {
            case Refus::pasEntier: message = fmt::format("{} n'est pas un entier", recu); break;
            case Refus::horsBornes: message = fmt::format("{} est hors des bornes permises", recu); break;
            case Refus::base64: message = "texte base64 invalide"; break;
            default: message = fmt::format("{} attendu, pas {}", c.ops->attendu, recu); break;
        }
        return echouer(std::move(message));
    }

    bool refuser(const Cible& c, std::string_view recu) {
        return echouer(fmt::format("{} attendu, pas {}", c.ops->attendu, recu));
    }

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
                chemin += utf8Repare(premiersCaracteres(c.cle, 40));
            } else {
                chemin += fmt::format("[{}]", c.index == 0 ? 0 : c.index - 1);
            }
        }
        return chemin;
    }

    bool fin() {
        if (ignore_ > 0) {
            --ignore_;
            return true;
        }
        if (brut_ > 0) {
            if (ouverts_.back() == '}') {
                ecrivainBrut_->finObjet();
            } else {
                ecrivainBrut_->finTableau();
            }
            ouverts_.pop_back();
            if (--brut_ == 0) finirBrut();
            return true;
        }
        cadres_.pop_back();
        return true;
    }

    void ouvrirBrut(char fermeture) {
        ++brut_;
        ouverts_.push_back(fermeture);
        if (fermeture == '}') {
            ecrivainBrut_->debutObjet();
        } else {
            ecrivainBrut_->debutTableau();
        }
    }

    void commencerBrut(Cible c) {
        cibleBrute_ = c;
        texteBrut_.clear();
        ouverts_.clear();
        ecrivainBrut_.emplace(texteBrut_);
        brut_ = 0;
    }

    void ecrireScalaireBrut(const Scalaire& s, std::string_view texteReel) {
        switch (s.genre) {
            case Genre::nul: ecrivainBrut_->nul(); break;
            case Genre::booleen: ecrivainBrut_->booleen(s.booleen); break;
            case Genre::entier: ecrivainBrut_->entier(s.entier); break;
            case Genre::naturel: ecrivainBrut_->naturel(s.naturel); break;
            case Genre::reel: ecrivainBrut_->brut(texteReel); break;
            case Genre::texte: ecrivainBrut_->texte(*s.texte); break;
        }
    }

    void finirBrut() {
        static_cast<Brut*>(cibleBrute_.objet)->texte = std::move(texteBrut_);
        texteBrut_.clear();
        ecrivainBrut_.reset();
        cibleBrute_ = {};
    }

    Cible racine_;
    std::size_t taille_;
    std::vector<Cadre> cadres_;
    std::size_t ignore_ = 0;
    std::size_t brut_ = 0;
    Cible cibleBrute_;
    std::string texteBrut_;
    std::vector<char> ouverts_;
    std::optional<EcrivainJSON> ecrivainBrut_;
    std::optional<ErreurJSON> erreur_;
};

}  // namespace

}  // namespace plateforme::json::detail

namespace plateforme::json::detail {

std::optional<ErreurJSON> decoderCible(std::string_view texte, Cible racine, Suite suite) {
    Decodeur d(racine, texte.size());
    const char* debut = texte.data();
    const char* finTexte = texte.data() + texte.size();
    bool ok = nl::sax_parse(debut, finTexte, &d, nl::input_format_t::json, suite == Suite::interdite);
    if (!ok && !d.erreur()) return ErreurJSON{"JSON invalide", false};
    return std::move(d.erreur());
}

}  // namespace plateforme::json::detail
