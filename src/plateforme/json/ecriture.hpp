#pragma once
// The server's own JSON output: compact, members in the record's order, the
// "omitted when empty" members left out, and <, >, &, U+2028 and U+2029 escaped
// so that the text can sit inside a page.

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "plateforme/json/json.hpp"

namespace tabloire::plateforme::json {

// The integers the writer takes as numbers: bool is a JSON boolean.
template <class N>
concept Entier = std::integral<N> && !std::same_as<N, bool>;

// Writes JSON tokens into a text, placing the commas itself.
class EcrivainJSON {
public:
    explicit EcrivainJSON(std::string& sortie) : sortie_(sortie) {}

    void debutObjet() { avantValeur(); sortie_.push_back('{'); virgule_ = false; }
    void finObjet() { sortie_.push_back('}'); virgule_ = true; }
    void debutTableau() { avantValeur(); sortie_.push_back('['); virgule_ = false; }
    void finTableau() { sortie_.push_back(']'); virgule_ = true; }
    void cle(std::string_view nom);
    void texte(std::string_view s);
    void booleen(bool b);
    // Any integer but bool, signed or not, in its exact decimal form.
    template <Entier N>
    void entier(N n) {
        avantValeur();
        char tampon[24];
        auto [fin, ec] = std::to_chars(tampon, tampon + sizeof tampon, n);
        sortie_.append(tampon, fin);
        virgule_ = true;
    }
    void reel(double x);
    void nul();
    void octets(const Octets& b);
    // Already encoded JSON, copied as it is.
    void brut(std::string_view json);

private:
    void avantValeur() {
        if (virgule_) sortie_.push_back(',');
    }

    std::string& sortie_;
    bool virgule_ = false;
};

// The text of a JSON string literal, quotes included.
std::string texteJSON(std::string_view s);

namespace detail {

template <class T>
bool estVide(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Octets>) {
        return v.empty();
    } else if constexpr (std::is_same_v<T, Brut>) {
        return v.texte.empty();
    } else if constexpr (estNomme<T>::value) {
        return v.texte().empty();
    } else if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == T{};
    } else if constexpr (estDuree<T>::value) {
        return v.count() == 0;
    } else if constexpr (estOptionnel<T>::value) {
        if (!v) return true;
        if constexpr (estListe<typename T::value_type>::value) return v->empty();
        return false;
    } else if constexpr (estListe<T>::value || estTable<T>::value) {
        return v.empty();
    } else if constexpr (estPartage<T>::value) {
        return v == nullptr;
    } else {
        return false;  // records are never left out
    }
}

}  // namespace detail

template <class T>
void ecrire(EcrivainJSON& e, const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        e.texte(v);
    } else if constexpr (detail::estNomme<T>::value) {
        e.texte(v.texte());
    } else if constexpr (std::is_same_v<T, bool>) {
        e.booleen(v);
    } else if constexpr (std::is_integral_v<T>) {
        e.entier(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        e.reel(v);
    } else if constexpr (detail::estDuree<T>::value) {
        e.entier(static_cast<std::int64_t>(v.count()));
    } else if constexpr (std::is_same_v<T, Octets>) {
        e.octets(v);
    } else if constexpr (std::is_same_v<T, Brut>) {
        if (v.texte.empty()) {
            e.nul();
        } else {
            e.brut(v.texte);
        }
    } else if constexpr (detail::estOptionnel<T>::value || detail::estPartage<T>::value) {
        if (v) {
            ecrire(e, *v);
        } else {
            e.nul();
        }
    } else if constexpr (detail::estListe<T>::value) {
        e.debutTableau();
        for (const auto& element : v) ecrire(e, element);
        e.finTableau();
    } else if constexpr (detail::estTable<T>::value) {
        e.debutObjet();
        for (const auto& [cle, valeur] : v) {
            e.cle(cle);
            ecrire(e, valeur);
        }
        e.finObjet();
    } else {
        static_assert(Enregistrement<T>, "type sans description JSON");
        e.debutObjet();
        std::apply(
            [&](const auto&... champs) {
                (
                    [&] {
                        const auto& valeur = v.*(champs.membre);
                        if (champs.ecriture == Ecriture::siNonVide && detail::estVide(valeur)) return;
                        e.cle(champs.cle);
                        ecrire(e, valeur);
                    }(),
                    ...);
            },
            champsJSON(static_cast<const T*>(nullptr)));
        e.finObjet();
    }
}

template <class T>
std::string versJSON(const T& v) {
    std::string sortie;
    EcrivainJSON e(sortie);
    ecrire(e, v);
    return sortie;
}

}  // namespace tabloire::plateforme::json
