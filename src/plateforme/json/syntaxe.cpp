/*
 * Checks JSON syntax in one pass, without recursion, and offers the values to a reader that
 * answers whether it wants events, compact text or nothing. The main loop alternates between
 * awaiting a value and awaiting a comma or a closing bracket, while a stack of bits tells which
 * kind of container is open. When the reader skips a container or wants its text, that answer
 * covers all that is nested in it, and the reader is not asked again until it closes. A false
 * return stops everything: either a syntax error was recorded, or the reader refused and no error
 * is set here.
 */
#include "plateforme/json/syntaxe.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "plateforme/json/ecriture.hpp"
#include "plateforme/texte.hpp"

namespace tabloire::plateforme::json::detail {

namespace {

// Bytes that stand for themselves in a string, read in a tight loop: all but
// the quote, the backslash and the controls; when the text is decoded, not
// the bytes above ASCII either, which must then form valid UTF-8.
constexpr std::array<bool, 256> ordinaires(bool horsAscii) {
    std::array<bool, 256> t{};
    // Starting at 0x20 leaves the control characters false.
    for (std::size_t c = 0x20; c < t.size(); ++c) t[c] = c != '"' && c != '\\' && (horsAscii || c < 0x80);
    return t;
}
constexpr std::array<bool, 256> ordinairesDecodes = ordinaires(false);
constexpr std::array<bool, 256> ordinairesSautes = ordinaires(true);

bool estChiffre(char c) { return c >= '0' && c <= '9'; }

int valeurHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads four hex digits without moving p_ or recording an error, for looking ahead. The caller
// must make sure that four bytes are there.
bool hex4(const char* p, std::int32_t& u) {
    u = 0;
    for (int k = 0; k < 4; ++k) {
        int h = valeurHex(p[k]);
        if (h < 0) return false;
        u = u * 16 + h;
    }
    return true;
}

// Works for one run: p_ only moves forward, and the text and the reader must outlive it.
class Analyseur {
public:
    Analyseur(std::string_view texte, Lecteur& lecteur, Suite suite)
        : debut_(texte.data()), p_(texte.data()), fin_(texte.data() + texte.size()), lecteur_(lecteur), suite_(suite) {}

    std::optional<ErreurJSON> lancer();

private:
    bool ouvrir(bool objet);
    bool fermer();
    bool lireCle();
    bool lireScalaire();
    bool lireTexte(bool decoder, std::string_view& sortie);
    bool lireHex4(std::int32_t& u);
    std::int32_t pointDe(std::int32_t u);
    bool lireNombre(bool& entier);
    bool lireChiffres();
    bool lireMot(std::string_view mot);
    bool terminer();

    void sauterBlancs() {
        while (p_ != fin_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    // The writer fills brut_, which must be empty first: it may still hold an earlier value's
    // text.
    void commencerBrut() {
        brut_.clear();
        ecrivain_.emplace(brut_);
    }
    void livrerBrut() {
        // The writer goes first, because the reader may move brut_ away.
        ecrivain_.reset();
        lecteur_.brut(brut_);
    }
    bool finInattendue() {
        erreur_ = ErreurJSON{"fin inattendue du JSON", true};
        return false;
    }
    // The character at `p`, or its byte when it is not valid UTF-8.
    bool inattendu(const char* p) {
        // `p` must be before fin_. Positions count from 1 at the very start of the input, byte
        // order mark included: the first byte after a mark is number 4.
        std::string_view reste(p, static_cast<std::size_t>(fin_ - p));
        std::size_t n = 0;
        lireCaractere(reste, n);
        erreur_ = ErreurJSON{fmt::format("JSON invalide à l'octet {} : {} inattendu", p - debut_ + 1,
                                         guillemets(reste.substr(0, n))),
                             false};
        return false;
    }

    const char* debut_;
    const char* p_;
    const char* fin_;
    Lecteur& lecteur_;
    Suite suite_;
    // The open containers, true for an object: a skipped level costs one bit.
    std::vector<bool> pile_;
    // Inside a value kept or skipped: which, and the depth its container opened at.
    Prise region_ = Prise::evenements;
    // The size of pile_ just before the container was pushed; the region ends when closing brings
    // pile_ back to it.
    std::size_t racineRegion_ = 0;
    std::string texte_;  // a string or key that needed decoding
    std::string brut_;
    std::optional<EcrivainJSON> ecrivain_;
    // Stays empty when the reader itself stopped the parse.
    std::optional<ErreurJSON> erreur_;
};

std::optional<ErreurJSON> Analyseur::lancer() {
    // A byte order mark, which some writers put first, is let through.
    if (fin_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
    // True where a value must come: at the start, after a key's colon, after a comma in a list,
    // and after an opening bracket that is not closed at once.
    bool valeurAttendue = true;
    for (;;) {
        if (valeurAttendue) {
            sauterBlancs();
            // An empty or blank input ends here too, and so counts as cut short.
            if (p_ == fin_) {
                finInattendue();
                break;
            }
            if (*p_ != '{' && *p_ != '[') {
                if (!lireScalaire()) break;
                valeurAttendue = false;
                continue;
            }
            bool objet = *p_++ == '{';
            if (!ouvrir(objet)) break;
            sauterBlancs();
            if (p_ == fin_) {
                finInattendue();
                break;
            }
            // The only place where a closing bracket may come without a value before it. After a
            // comma, "[1,]" fails in lireScalaire and "{"a":1,}" in lireCle.
            if (*p_ == (objet ? '}' : ']')) {
                ++p_;
                if (!fermer()) break;
                valeurAttendue = false;
            } else if (objet && !lireCle()) {
                break;
            }
            continue;
        }
        // The first value is complete once no container is open.
        if (pile_.empty()) {
            terminer();
            break;
        }
        sauterBlancs();
        if (p_ == fin_) {
            finInattendue();
            break;
        }
        bool objet = pile_.back();
        if (*p_ == ',') {
            ++p_;
            if (objet && !lireCle()) break;
            valeurAttendue = true;
        } else if (*p_ == (objet ? '}' : ']')) {
            ++p_;
            if (!fermer()) break;
        } else {
            inattendu(p_);
            break;
        }
    }
    return std::move(erreur_);
}

bool Analyseur::ouvrir(bool objet) {
    // The reader is asked only outside a region. For a skipped object opened at depth 1,
    // racineRegion_ is 1 and pile_ grows to 2; a list inside brings it to 3 and back to 2, and
    // only the object's own end returns it to 1.
    if (region_ == Prise::evenements) {
        Prise prise = lecteur_.valeur();
        if (prise == Prise::evenements) {
            // A refusal returns before the push; the parse stops there, so pile_ need not match.
            if (!(objet ? lecteur_.debutObjet() : lecteur_.debutTableau())) return false;
        } else {
            region_ = prise;
            racineRegion_ = pile_.size();
            if (prise == Prise::brute) commencerBrut();
        }
    }
    if (region_ == Prise::brute) {
        if (objet) {
            ecrivain_->debutObjet();
        } else {
            ecrivain_->debutTableau();
        }
    }
    pile_.push_back(objet);
    return true;
}

bool Analyseur::fermer() {
    bool objet = pile_.back();
    pile_.pop_back();
    if (region_ == Prise::evenements) return lecteur_.fin();
    if (region_ == Prise::brute) {
        if (objet) {
            ecrivain_->finObjet();
        } else {
            ecrivain_->finTableau();
        }
    }
    // Compared after the pop, as racineRegion_ was taken before the push. Only then is the raw
    // text whole and the reader asked again.
    if (pile_.size() == racineRegion_) {
        if (region_ == Prise::brute) livrerBrut();
        region_ = Prise::evenements;
    }
    return true;
}

// A key, from its opening quote (after blanks) to its colon.
bool Analyseur::lireCle() {
    sauterBlancs();
    if (p_ == fin_) return finInattendue();
    if (*p_ != '"') return inattendu(p_);
    std::string_view cle;
    // A key in a skipped value is checked but not decoded, and `cle` is then unused.
    if (!lireTexte(region_ != Prise::ignoree, cle)) return false;
    sauterBlancs();
    if (p_ == fin_) return finInattendue();
    if (*p_ != ':') return inattendu(p_);
    ++p_;
    // The view may point into texte_, so it holds only until the next string is read: the reader
    // must copy what it keeps.
    if (region_ == Prise::evenements) {
        lecteur_.cle(cle);
    } else if (region_ == Prise::brute) {
        ecrivain_->cle(cle);
    }
    return true;
}

bool Analyseur::lireScalaire() {
    const char c = *p_;
    // Tested before valeur() is called, so that a stray character never uses up a target or counts
    // as an element.
    if (c != '"' && c != '-' && !estChiffre(c) && c != 't' && c != 'f' && c != 'n') return inattendu(p_);
    const Prise prise = region_ == Prise::evenements ? lecteur_.valeur() : region_;
    // Inside a raw container the writer is already running, and starting it again would erase what
    // it holds.
    const bool seul = prise == Prise::brute && region_ == Prise::evenements;  // a scalar kept on its own
    if (seul) commencerBrut();
    if (c == '"') {
        std::string_view t;
        if (!lireTexte(prise != Prise::ignoree, t)) return false;
        if (prise == Prise::evenements) {
            // Left in the input when nothing needed decoding.
            if (t.data() != texte_.data()) texte_.assign(t);
            return lecteur_.texte(texte_);
        }
        if (prise == Prise::brute) ecrivain_->texte(t);
    } else if (c == '-' || estChiffre(c)) {
        const char* debut = p_;
        bool entier = true;
        if (!lireNombre(entier)) return false;
        std::string_view n(debut, static_cast<std::size_t>(p_ - debut));
        // The view covers the exact characters read, and `entier` goes with it so that the reader
        // need not search for a point or an exponent.
        if (prise == Prise::evenements) return lecteur_.nombre({n, entier});
        if (prise == Prise::brute) ecrivain_->brut(n);  // a number keeps its own text
    } else {
        if (!lireMot(c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
        if (prise == Prise::evenements) return c == 'n' ? lecteur_.nul() : lecteur_.booleen(c == 't');
        if (prise == Prise::brute) {
            if (c == 'n') {
                ecrivain_->nul();
            } else {
                ecrivain_->booleen(c == 't');
            }
        }
    }
    if (seul) livrerBrut();
    return true;
}

// The string whose opening quote is at p_. Decoded, its text is left in the
// input when it holds nothing to decode, else built in texte_; skipped, it is
// only checked.
bool Analyseur::lireTexte(bool decoder, std::string_view& sortie) {
    const std::array<bool, 256>& simples = decoder ? ordinairesDecodes : ordinairesSautes;
    const char* segment = ++p_;  // the bytes not yet copied to texte_
    bool construit = false;
    // Saves the pending bytes from segment up to p_. The first call clears what an earlier string
    // left; each caller then sets segment past the bytes it replaced.
    const auto copier = [&] {
        if (!construit) {
            texte_.clear();
            construit = true;
        }
        texte_.append(segment, p_);
    };
    for (;;) {
        while (p_ != fin_ && simples[static_cast<unsigned char>(*p_)]) ++p_;
        if (p_ == fin_) return finInattendue();
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') break;
        if (c < 0x20) return inattendu(p_);
        if (c >= 0x80) {  // decoded text only
            std::size_t n = 0;
            // A valid character stays in the pending segment, so accented text without escapes is
            // still returned straight from the input.
            if (lireCaractere(std::string_view(p_, static_cast<std::size_t>(fin_ - p_)), n) >= 0) {
                p_ += n;
                continue;
            }
            copier();
            ajouterUtf8(texte_, 0xFFFD);
            // One bad byte gives one U+FFFD, and reading resumes at the very next byte.
            segment = ++p_;
            continue;
        }
        // The pending bytes stop before the backslash, which must not reach the text.
        if (decoder) copier();
        if (++p_ == fin_) return finInattendue();
        const char e = *p_++;
        char simple = 0;
        switch (e) {
            case '"': case '\\': case '/': simple = e; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': {
                std::int32_t u = 0;
                if (!lireHex4(u)) return false;
                // pointDe may also consume a second escape, so segment is set only afterwards. A
                // skipped text does without it: each half of a pair is then checked as an escape
                // of its own.
                if (decoder) ajouterUtf8(texte_, pointDe(u));
                break;
            }
            // p_ is already past the letter, so the error points one byte back.
            default: return inattendu(p_ - 1);
        }
        if (decoder && e != 'u') texte_.push_back(simple);
        segment = p_;
    }
    if (construit) {
        texte_.append(segment, p_);
        sortie = texte_;
    } else {
        sortie = std::string_view(segment, static_cast<std::size_t>(p_ - segment));
    }
    // Passes the closing quote, once the text before it has been taken.
    ++p_;
    return true;
}

// Unlike hex4, consumes the digits and reports the exact one at fault: 00e9 gives 14 * 16 + 9 =
// 233.
bool Analyseur::lireHex4(std::int32_t& u) {
    u = 0;
    for (int k = 0; k < 4; ++k, ++p_) {
        if (p_ == fin_) return finInattendue();
        int h = valeurHex(*p_);
        if (h < 0) return inattendu(p_);
        u = u * 16 + h;
    }
    return true;
}

// The code point of a \uXXXX just read: a high surrogate takes the low one
// escaped right after it; a surrogate without its other half is U+FFFD.
std::int32_t Analyseur::pointDe(std::int32_t u) {
    if (u < 0xD800 || u > 0xDFFF) return u;
    std::int32_t bas = 0;
    // The six bytes are required before any is looked at. If they are not a low surrogate, p_
    // stays put and the main loop reads them as ordinary text or reports them.
    if (u <= 0xDBFF && fin_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && hex4(p_ + 2, bas) && bas >= 0xDC00 &&
        bas <= 0xDFFF) {
        p_ += 6;
        return 0x10000 + ((u - 0xD800) << 10) + (bas - 0xDC00);
    }
    return 0xFFFD;
}

// `entier` must come in true, and is set to false by a point or an exponent, whatever the value:
// 1e3 and 1.0 do not count as integers. Reading stops at the first character that cannot continue
// the number, which is left to the caller.
bool Analyseur::lireNombre(bool& entier) {
    if (*p_ == '-') ++p_;
    if (p_ == fin_) return finInattendue();
    if (*p_ == '0') {
        ++p_;
        // "01" fails on the 1, while "0" and "0.5" pass.
        if (p_ != fin_ && estChiffre(*p_)) return inattendu(p_);  // no leading zero
    } else if (!lireChiffres()) {
        return false;
    }
    if (p_ != fin_ && *p_ == '.') {
        entier = false;
        ++p_;
        if (!lireChiffres()) return false;
    }
    if (p_ != fin_ && (*p_ == 'e' || *p_ == 'E')) {
        entier = false;
        ++p_;
        if (p_ != fin_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (!lireChiffres()) return false;
    }
    return true;
}

// One digit at least.
bool Analyseur::lireChiffres() {
    if (p_ == fin_) return finInattendue();
    if (!estChiffre(*p_)) return inattendu(p_);
    while (++p_ != fin_ && estChiffre(*p_)) {
    }
    return true;
}

// "tru" at the end of the input counts as cut short, whereas "trux" is an error at the x.
bool Analyseur::lireMot(std::string_view mot) {
    for (char attendu : mot) {
        if (p_ == fin_) return finInattendue();
        if (*p_ != attendu) return inattendu(p_);
        ++p_;
    }
    return true;
}

// The caller drops the result: an error reaches it through erreur_.
bool Analyseur::terminer() {
    if (suite_ == Suite::ignoree) return true;  // a body read through a limit may stop anywhere after
    sauterBlancs();
    return p_ == fin_ || inattendu(p_);
}

}  // namespace

std::optional<ErreurJSON> analyser(std::string_view texte, Lecteur& lecteur, Suite suite) {
    return Analyseur(texte, lecteur, suite).lancer();
}

}  // namespace tabloire::plateforme::json::detail
