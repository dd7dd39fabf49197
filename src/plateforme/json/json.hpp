#pragma once
// How a record maps to JSON: one description per record, read by both the
// lenient decoder (lecture.hpp) and the encoder (ecriture.hpp).
//
// A record describes itself with a function found by argument-dependent lookup:
//
//     constexpr auto champsJSON(const Onglet*) {
//         using namespace plateforme::json;
//         return std::tuple{champ("role", &Onglet::Role),
//                           champ("depuis", &Onglet::Depuis, omisSiVide)};
//     }
//
// The members are written in the tuple's order; a member marked omisSiVide is
// left out when it is the empty text, 0, false, an empty or absent list or an
// absent optional value. A member `Nomme<E>` (enumeration.hpp) travels as its
// value's text from the enumeration's table; any text decodes, one that names
// no value is kept as it came, for the rule that refuses or ignores it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "plateforme/enumeration.hpp"

namespace tabloire::plateforme::json {

using plateforme::Nomme;

enum class Ecriture { toujours, siNonVide };
inline constexpr Ecriture omisSiVide = Ecriture::siNonVide;

// A list member that holds at most so many elements: a longer list fails the
// decoding with its count and the bound, and the elements past the bound are
// only checked for syntax, never built.
struct AuPlus {
    std::size_t elements;
};
constexpr AuPlus auPlus(std::size_t n) { return {n}; }

template <class R, class M>
struct Champ {
    std::string_view cle;
    M R::*membre;
    Ecriture ecriture;
    std::size_t auPlus = 0;  // 0: no bound
};

template <class R, class M>
constexpr Champ<R, M> champ(std::string_view cle, M R::*membre, Ecriture e = Ecriture::toujours) {
    return {cle, membre, e, 0};
}

template <class R, class M>
constexpr Champ<R, M> champ(std::string_view cle, M R::*membre, AuPlus borne) {
    return {cle, membre, Ecriture::toujours, borne.elements};
}

template <class T>
concept Enregistrement = requires { champsJSON(static_cast<const T*>(nullptr)); };

// Bytes travel as standard base64 text with padding.
using Octets = std::vector<std::uint8_t>;

// A member kept undecoded: its JSON text, compact; empty when it was absent.
struct Brut {
    std::string texte;
    bool operator==(const Brut&) const = default;
};


namespace detail {

template <class T>
struct estOptionnel : std::false_type {};
template <class U>
struct estOptionnel<std::optional<U>> : std::true_type {};

template <class T>
struct estListe : std::false_type {};
template <class U, class A>
struct estListe<std::vector<U, A>> : std::true_type {};

template <class T>
struct estPartage : std::false_type {};
template <class U>
struct estPartage<std::shared_ptr<U>> : std::true_type {};

template <class T>
struct estDuree : std::false_type {};
template <class R, class P>
struct estDuree<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct estNomme : std::false_type {};
template <class E>
struct estNomme<Nomme<E>> : std::true_type {};

template <class T>
struct estTable : std::false_type {};
template <class U, class C, class A>
struct estTable<std::map<std::string, U, C, A>> : std::true_type {};

}  // namespace detail

}  // namespace tabloire::plateforme::json
