#pragma once
// The lenient JSON decoder every outside input goes through (pushes, machine
// lines, answers of the music server and of the weather service):
//  - members matched to the record's keys without regard to case;
//  - unknown members ignored: only their syntax is checked, so that a number
//    no double holds or a broken text there fails nothing;
//  - when a member comes twice, the last one wins;
//  - null leaves the field at its empty value (absent, for optional fields);
//  - a value of the wrong JSON type, a fraction or an out-of-range number for
//    an integer field is an error;
//  - byte fields are standard base64 text; a `Brut` member keeps its JSON text
//    (compact, its numbers as written);
//  - texts are UTF-8: invalid bytes and lone surrogates read as U+FFFD.
// The syntax is read by our own one-pass parser (syntaxe.hpp), which hands
// over only the values a record takes: nothing else is built or converted.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "plateforme/json/json.hpp"
#include "plateforme/texte.hpp"

namespace tabloire::plateforme::json {

struct ErreurJSON {
    std::string message;
    // The input ended inside the first value (an empty input included): the
    // callers that read a body through a limit tell this case apart.
    bool finPrematuree = false;
};

// What follows the first JSON value: ignored (a request body read as a stream),
// or forbidden (one message per line).
enum class Suite { ignoree, interdite };

namespace detail {

enum class Genre { nul, booleen, entier, naturel, reel, texte };

struct Scalaire {
    Genre genre = Genre::nul;
    bool booleen = false;
    std::int64_t entier = 0;
    std::uint64_t naturel = 0;
    double reel = 0;
    bool grandEntier = false;      // reel holds an integer beyond 64 bits
    std::string* texte = nullptr;  // may be moved from
};

enum class Refus { aucun, type, pasEntier, horsBornes, base64 };

struct OpsCible;
struct Cible {
    void* objet = nullptr;
    const OpsCible* ops = nullptr;  // null: the value is skipped
    std::size_t auPlus = 0;         // a list: its most elements (0: no bound)
};

// What the decoder may do with one C++ type; generated below per type.
struct OpsCible {
    const char* attendu;  // "un texte", "un entier", ...: for error messages
    Refus (*scalaire)(void* objet, Scalaire& s);
    bool (*debutObjet)(void* objet);  // null: the type takes no object
    Cible (*membre)(void* objet, std::string_view cle);
    bool (*debutTableau)(void* objet);  // null: the type takes no array
    Cible (*element)(void* objet);
    bool brut;  // keeps the JSON text of the value (`Brut`)
};

std::optional<ErreurJSON> decoderCible(std::string_view texte, Cible racine, Suite suite);

template <class T>
struct Ops;

template <class T>
inline constexpr OpsCible opsDe = Ops<T>::valeur;

template <class I>
Refus versEntier(I& cible, const Scalaire& s) {
    using L = std::numeric_limits<I>;
    switch (s.genre) {
        case Genre::nul: cible = 0; return Refus::aucun;
        case Genre::entier:
            if constexpr (std::is_signed_v<I>) {
                if (s.entier < static_cast<std::int64_t>(L::min()) || s.entier > static_cast<std::int64_t>(L::max()))
                    return Refus::horsBornes;
            } else {
                if (s.entier < 0 || static_cast<std::uint64_t>(s.entier) > static_cast<std::uint64_t>(L::max()))
                    return Refus::horsBornes;
            }
            cible = static_cast<I>(s.entier);
            return Refus::aucun;
        case Genre::naturel:
            if (s.naturel > static_cast<std::uint64_t>(L::max())) return Refus::horsBornes;
            cible = static_cast<I>(s.naturel);
            return Refus::aucun;
        case Genre::reel: return s.grandEntier ? Refus::horsBornes : Refus::pasEntier;
        default: return Refus::type;
    }
}

Refus versReel(double& cible, const Scalaire& s);
Refus versOctets(Octets& cible, Scalaire& s);

inline Refus sansScalaire(void*, Scalaire& s) { return s.genre == Genre::nul ? Refus::aucun : Refus::type; }

template <>
struct Ops<std::string> {
    static Refus scalaire(void* o, Scalaire& s) {
        auto& c = *static_cast<std::string*>(o);
        if (s.genre == Genre::nul) {
            c.clear();
            return Refus::aucun;
        }
        if (s.genre != Genre::texte) return Refus::type;
        c = std::move(*s.texte);
        return Refus::aucun;
    }
    static constexpr OpsCible valeur{"un texte", scalaire, nullptr, nullptr, nullptr, nullptr, false};
};

// A text through its enumeration's table; null is the empty text.
template <class E>
struct Ops<Nomme<E>> {
    static Refus scalaire(void* o, Scalaire& s) {
        auto& c = *static_cast<Nomme<E>*>(o);
        if (s.genre == Genre::nul) {
            c = Nomme<E>();
            return Refus::aucun;
        }
        if (s.genre != Genre::texte) return Refus::type;
        c = Nomme<E>(std::move(*s.texte));
        return Refus::aucun;
    }
    static constexpr OpsCible valeur{"un texte", scalaire, nullptr, nullptr, nullptr, nullptr, false};
};

template <>
struct Ops<bool> {
    static Refus scalaire(void* o, Scalaire& s) {
        auto& c = *static_cast<bool*>(o);
        if (s.genre == Genre::nul) {
            c = false;
            return Refus::aucun;
        }
        if (s.genre != Genre::booleen) return Refus::type;
        c = s.booleen;
        return Refus::aucun;
    }
    static constexpr OpsCible valeur{"un booléen", scalaire, nullptr, nullptr, nullptr, nullptr, false};
};

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Ops<I> {
    static Refus scalaire(void* o, Scalaire& s) { return versEntier(*static_cast<I*>(o), s); }
    static constexpr OpsCible valeur{"un entier", scalaire, nullptr, nullptr, nullptr, nullptr, false};
};

template <>
struct Ops<double> {
    static Refus scalaire(void* o, Scalaire& s) { return versReel(*static_cast<double*>(o), s); }
    static constexpr OpsCible valeur{"un nombre", scalaire, nullptr, nullptr, nullptr, nullptr, false};
};

template <class R, class P>
struct Ops<std::chrono::duration<R, P>> {
    static Refus scalaire(void* o, Scalaire& s) {
        auto& c = *static_cast<std::chrono::duration<R, P>*>(o);
        R n{};
        Refus r = versEntier(n, s);
        if (r == Refus::aucun) c = std::chrono::duration<R, P>(n);
        return r;
    }
    static constexpr OpsCible valeur{"un entier", scalaire, nullptr, nullptr, nullptr, nullptr, false};
};

template <>
struct Ops<Octets> {
    static Refus scalaire(void* o, Scalaire& s) { return versOctets(*static_cast<Octets*>(o), s); }
    static constexpr OpsCible valeur{"un texte en base64", scalaire, nullptr, nullptr, nullptr, nullptr, false};
};

template <>
struct Ops<Brut> {
    static constexpr OpsCible valeur{"une valeur JSON", sansScalaire, nullptr, nullptr, nullptr, nullptr, true};
};

template <class U>
struct Ops<std::optional<U>> {
    using O = std::optional<U>;
    static U& present(void* o) {
        auto& c = *static_cast<O*>(o);
        if (!c) c.emplace();
        return *c;
    }
    static Refus scalaire(void* o, Scalaire& s) {
        if (s.genre == Genre::nul) {
            static_cast<O*>(o)->reset();
            return Refus::aucun;
        }
        auto& c = *static_cast<O*>(o);
        c.emplace();
        Refus r = opsDe<U>.scalaire(&*c, s);
        if (r != Refus::aucun) c.reset();
        return r;
    }
    // Installed only when U itself takes objects (resp. arrays).
    static bool debutObjet(void* o) {
        static_cast<O*>(o)->emplace();
        return opsDe<U>.debutObjet(&present(o));
    }
    static Cible membre(void* o, std::string_view cle) { return opsDe<U>.membre(&present(o), cle); }
    static bool debutTableau(void* o) {
        static_cast<O*>(o)->emplace();
        return opsDe<U>.debutTableau(&present(o));
    }
    static Cible element(void* o) { return opsDe<U>.element(&present(o)); }
    static constexpr bool objets = Enregistrement<U> || estTable<U>::value;
    static constexpr bool tableaux = estListe<U>::value && !std::is_same_v<U, Octets>;
    static constexpr OpsCible valeur{opsDe<U>.attendu,
                                     scalaire,
                                     objets ? debutObjet : nullptr,
                                     membre,
                                     tableaux ? debutTableau : nullptr,
                                     element,
                                     false};
};

template <class U, class A>
    requires(!std::is_same_v<std::vector<U, A>, Octets>)
struct Ops<std::vector<U, A>> {
    using L = std::vector<U, A>;
    static Refus scalaire(void* o, Scalaire& s) {
        if (s.genre != Genre::nul) return Refus::type;
        static_cast<L*>(o)->clear();
        return Refus::aucun;
    }
    static bool debutTableau(void* o) {
        static_cast<L*>(o)->clear();
        return true;
    }
    // The previous element is complete before the next one is made, so the
    // growth of the list never moves an element still being decoded.
    static Cible element(void* o) { return {&static_cast<L*>(o)->emplace_back(), &opsDe<U>}; }
    static constexpr OpsCible valeur{"un tableau", scalaire, nullptr, nullptr, debutTableau, element, false};
};

template <class U, class C, class A>
struct Ops<std::map<std::string, U, C, A>> {
    using M = std::map<std::string, U, C, A>;
    static Refus scalaire(void* o, Scalaire& s) {
        if (s.genre != Genre::nul) return Refus::type;
        static_cast<M*>(o)->clear();
        return Refus::aucun;
    }
    static bool debutObjet(void* o) {
        static_cast<M*>(o)->clear();
        return true;
    }
    static Cible membre(void* o, std::string_view cle) {
        auto& v = (*static_cast<M*>(o))[std::string(cle)];
        v = U{};
        return {&v, &opsDe<U>};
    }
    static constexpr OpsCible valeur{"un objet", scalaire, debutObjet, membre, nullptr, nullptr, false};
};

template <Enregistrement R>
struct Ops<R> {
    static Refus scalaire(void* o, Scalaire& s) {
        if (s.genre != Genre::nul) return Refus::type;
        *static_cast<R*>(o) = R{};
        return Refus::aucun;
    }
    static bool debutObjet(void* o) {
        *static_cast<R*>(o) = R{};  // a repeated member replaces the earlier one whole
        return true;
    }
    static Cible membre(void* o, std::string_view cle) {
        Cible trouvee;
        std::apply(
            [&](const auto&... champs) {
                (void)((egauxSansCasse(champs.cle, cle)
                            ? (trouvee = Cible{&(static_cast<R*>(o)->*(champs.membre)),
                                               &opsDe<std::remove_cvref_t<decltype(static_cast<R*>(o)->*(champs.membre))>>,
                                               champs.auPlus},
                               true)
                            : false) ||
                       ...);
            },
            champsJSON(static_cast<const R*>(nullptr)));
        return trouvee;
    }
    static constexpr OpsCible valeur{"un objet", scalaire, debutObjet, membre, nullptr, nullptr, false};
};

}  // namespace detail

// Decodes the first JSON value of `texte` into `cible`, which should be fresh.
// Returns the error, if any; on error `cible` may hold part of the input.
template <class T>
std::optional<ErreurJSON> decoder(std::string_view texte, T& cible, Suite suite = Suite::ignoree) {
    return detail::decoderCible(texte, detail::Cible{&cible, &detail::opsDe<T>}, suite);
}

}  // namespace tabloire::plateforme::json
