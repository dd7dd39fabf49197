#pragma once
// The JSON syntax (RFC 8259), read in one pass without recursion, for the
// lenient decoder (lecture.hpp). The reader says at the start of each value
// what becomes of it: taken event by event, kept as compact JSON text, or
// skipped. A skipped value is only checked: its strings are not built, its
// numbers not converted, so that nothing a record does not read can fail it.
//
// Texts are delivered in UTF-8: an escaped lone surrogate and each byte that
// is not valid UTF-8 become U+FFFD.

#include <optional>
#include <string>
#include <string_view>

#include "plateforme/json/lecture.hpp"

namespace tabloire::plateforme::json::detail {

enum class Prise { evenements, brute, ignoree };

struct Nombre {
    std::string_view texte;  // as it came, a valid JSON number
    bool entier;             // without fraction or exponent
};

// Told the values it takes. A `false` stops the reading (the reader keeps its
// own reason).
class Lecteur {
public:
    virtual ~Lecteur() = default;

    // A value starts where one is expected, outside a value kept or skipped.
    virtual Prise valeur() = 0;

    virtual bool nul() = 0;
    virtual bool booleen(bool b) = 0;
    virtual bool nombre(Nombre n) = 0;
    virtual bool texte(std::string& t) = 0;  // may be moved from
    virtual bool debutObjet() = 0;
    virtual void cle(std::string_view cle) = 0;
    virtual bool debutTableau() = 0;
    virtual bool fin() = 0;  // of the innermost object or array taken
    // The compact JSON text of a value taken as `Prise::brute`; may be moved from.
    virtual void brut(std::string& json) = 0;
};

// Reads the first JSON value of `texte` into `lecteur`. Returns the syntax
// error, if any; nothing either when the reader stopped the reading.
std::optional<ErreurJSON> analyser(std::string_view texte, Lecteur& lecteur, Suite suite);

}  // namespace tabloire::plateforme::json::detail
