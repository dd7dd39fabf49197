#pragma once
// Closed sets of wire texts as C++ enumerations, with one text <-> value table
// per enumeration, next to its type, found by argument-dependent lookup:
//
//     enum class Genre { application, commande };
//     constexpr auto textesDe(Genre) {
//         return std::array{std::pair{Genre::application, std::string_view("application")},
//                           std::pair{Genre::commande, std::string_view("commande")}};
//     }
//
// `texte` and `lire` are the two ways through the table; the JSON descriptions
// carry such values as `Nomme<E>` (json.hpp decodes and encodes it through the
// table), so that a text naming no value still reaches the rule that refuses
// or ignores it, with the text itself for its message.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tabloire::plateforme {

template <class E>
concept Enumeration = std::is_enum_v<E> && requires(E e) {
    { textesDe(e).size() } -> std::convertible_to<std::size_t>;
};

// The wire text of a value; empty for a value outside the table.
template <Enumeration E>
constexpr std::string_view texte(E valeur) {
    for (const auto& [v, t] : textesDe(E{})) {
        if (v == valeur) return t;
    }
    return {};
}

// The value a text names, compared byte for byte; nothing when it names none.
template <Enumeration E>
constexpr std::optional<E> lire(std::string_view t) {
    for (const auto& [v, s] : textesDe(E{})) {
        if (s == t) return v;
    }
    return std::nullopt;
}

// A value named by a text from outside (a peer's line, a configuration file):
// the value its text names, or that text itself when it names none, kept for
// the message that says so (as Beast keeps the method text of verb::unknown).
// Made from a value by the code that writes; from a text by the decoder, and
// by the tests that play a peer.
template <Enumeration E>
class Nomme {
public:
    Nomme() = default;  // the empty text
    Nomme(E valeur) : valeur_(valeur) {}
    Nomme(std::string t) : valeur_(lire<E>(t)) {
        if (!valeur_) inconnu_ = std::move(t);
    }
    Nomme(std::string_view t) : Nomme(std::string(t)) {}
    Nomme(const char* t) : Nomme(std::string(t)) {}

    std::optional<E> valeur() const { return valeur_; }
    // The wire text: the value's, or the one that named none.
    std::string_view texte() const { return valeur_ ? plateforme::texte(*valeur_) : std::string_view(inconnu_); }

    friend bool operator==(const Nomme& a, E b) { return a.valeur_ == b; }
    // By wire text, for the tests that read what a peer sent.
    friend bool operator==(const Nomme& a, std::string_view b) { return a.texte() == b; }

private:
    std::optional<E> valeur_;
    std::string inconnu_;  // when `valeur_` is absent
};

}  // namespace tabloire::plateforme
