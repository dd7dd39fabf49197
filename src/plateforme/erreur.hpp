#pragma once
// Expected failures as values: a French sentence shown as it is, and, for the
// few errors the callers must recognise, their identity, kept when the error is
// wrapped at the head of a longer message. An error may also carry a detail for
// the journal (a library's own words, the address it failed on) that the
// screen does not show.
//
// All three are [[nodiscard]]: a failure dropped by mistake does not compile.
// A deliberate drop is written `(void)` with the reason beside it. (g++ does
// not see a dropped co_await result: there the rule of plateforme/lancement.hpp,
// a named local for every awaited result, makes the drop a visible line.)

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tabloire::plateforme {

// A distinguished error, defined once (ErrJetonAbsent, ErrInconnue, ...).
// Compared by address: two named errors with the same text are still distinct.
struct ErreurNommee {
    std::string_view texte;
};

class [[nodiscard]] Erreur {
public:
    Erreur() = default;
    explicit Erreur(std::string texte) : texte_(std::move(texte)) {}
    Erreur(const ErreurNommee& nommee) : texte_(nommee.texte), identites_{&nommee} {}

    const std::string& texte() const { return texte_; }

    // The detail for the journal, never shown on the screen.
    Erreur avecDetail(std::string detail) && {
        detail_ = std::move(detail);
        return std::move(*this);
    }
    const std::string& detail() const { return detail_; }
    // The line for the journal: the text, and the detail in brackets if any.
    std::string journal() const { return detail_.empty() ? texte_ : texte_ + " (" + detail_ + ")"; }

    // True when this error is `nommee` or wraps it.
    bool est(const ErreurNommee& nommee) const {
        for (auto* i : identites_) {
            if (i == &nommee) return true;
        }
        return false;
    }

    // The "%w" of the message formats: `avant` + this error's text + `apres`,
    // still recognisable as this error.
    Erreur envelopper(std::string_view avant, std::string_view apres = {}) const {
        Erreur e;
        e.texte_.reserve(avant.size() + texte_.size() + apres.size());
        e.texte_.append(avant).append(texte_).append(apres);
        e.detail_ = detail_;
        e.identites_ = identites_;
        return e;
    }

private:
    std::string texte_;
    std::string detail_;
    std::vector<const ErreurNommee*> identites_;
};

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Resultat {
public:
    Resultat(T valeur) : contenu_(std::in_place_index<0>, std::move(valeur)) {}
    Resultat(Erreur erreur) : contenu_(std::in_place_index<1>, std::move(erreur)) {}
    Resultat(const ErreurNommee& nommee) : contenu_(std::in_place_index<1>, Erreur(nommee)) {}

    bool ok() const { return contenu_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& valeur() & { return std::get<0>(contenu_); }
    const T& valeur() const& { return std::get<0>(contenu_); }
    T&& valeur() && { return std::get<0>(std::move(contenu_)); }
    T& operator*() & { return valeur(); }
    const T& operator*() const& { return valeur(); }
    T* operator->() { return &valeur(); }
    const T* operator->() const { return &valeur(); }

    const Erreur& erreur() const { return std::get<1>(contenu_); }

private:
    std::variant<T, Erreur> contenu_;
};

// An operation that gives nothing back but may fail: empty on success.
class [[nodiscard]] Echec : public std::optional<Erreur> {
public:
    using std::optional<Erreur>::optional;
    Echec(const ErreurNommee& nommee) : std::optional<Erreur>(Erreur(nommee)) {}
};

// What an unexpected exception says, for a log line or an error answer;
// never empty.
inline std::string texteException(const std::exception& x) {
    std::string t = x.what();
    return t.empty() ? "échec sans message" : t;
}

}  // namespace tabloire::plateforme
