#pragma once
// The only way markup is written. The program's own markup comes from string
// literals (`Balisage` can be made from nothing else); every outside text goes
// through the escaping of its context: element text, attribute value, URL
// (with a scheme check), a piece of URL, a CSS value. A style text is written
// as it stands only when it is a `StyleDeConfiance`.
//
//     Document d;
//     d.ouvrir("div");
//     d.attribut("class", "fenetre");
//     d.attributURL("src", morceau.Pochette);
//     d.fin();  // ">"
//     d.texte(fenetre.Projet);
//     d.fermer("div");

#include <cstdint>
#include <string>
#include <string_view>

namespace tabloire::plateforme::html {

// Markup written by the program itself, never by its data.
class Balisage {
public:
    consteval Balisage(const char* s) : texte_(s) {}  // implicit: markup is written as literals
    constexpr std::string_view texte() const { return texte_; }

private:
    std::string_view texte_;
};

// A style text that a function of the program vouches for.
struct StyleDeConfiance {
    std::string texte;
    bool operator==(const StyleDeConfiance&) const = default;
};

// A text built into the program (the page's style sheet), written as it
// stands inside its element. It cannot close that element: a "</" in it fails
// the build.
class RessourceIntegree {
public:
    consteval explicit RessourceIntegree(std::string_view t) : texte_(t) {
        if (t.find("</") != std::string_view::npos) throw "une ressource intégrée ne peut pas contenir \"</\"";
        // In a script, "<!--" changes how the parser finds the element's end.
        if (t.find("<!--") != std::string_view::npos) throw "une ressource intégrée ne peut pas contenir \"<!--\"";
    }
    constexpr std::string_view texte() const { return texte_; }

private:
    std::string_view texte_;
};

// What a hostile CSS value and a hostile URL become: harmless, meaningless.
inline constexpr std::string_view cssInerte = "inerte";
inline constexpr std::string_view urlInerte = "about:invalid#inerte";

// Element text: & < > escaped; invalid UTF-8 and NUL become U+FFFD.
std::string texte(std::string_view s);
// A quoted attribute value: & < > " ' escaped as well.
std::string attribut(std::string_view s);
// A URL with no scheme (relative), or with http, https or mailto.
bool urlSure(std::string_view s);
// A whole URL for an attribute: an unsafe one becomes `urlInerte`; the bytes
// a URL may not hold are percent-encoded (valid %XX kept), then the result is
// escaped as an attribute value.
std::string url(std::string_view s);
// A piece inside a URL of the program ("/icone/" + piece + ".png"): all but
// letters, digits and "-._~" percent-encoded.
std::string morceauURL(std::string_view s);
// A colour: "#" and 3, 4, 6 or 8 hex digits, a name of letters, or rgb(),
// rgba(), hsl(), hsla() of digits, commas, points, percent signs and blanks.
bool valeurCSSSure(std::string_view s);
// A CSS value for a style attribute: an unsafe one becomes `cssInerte`.
std::string valeurCSS(std::string_view s);

// A document written in order. Attributes go between `ouvrir` and `fin`.
class Document {
public:
    void balisage(Balisage b) { sortie_.append(b.texte()); }
    void ouvrir(Balisage balise);                        // "<balise"
    void attribut(Balisage nom, std::string_view valeur);  // ` nom="…"`
    void attribut(Balisage nom);                         // a bare attribute
    void attributURL(Balisage nom, std::string_view u);
    // ` style="propriete: valeur;"` with the value checked.
    void attributStyle(Balisage propriete, std::string_view valeur);
    void attributStyle(const StyleDeConfiance& style);
    // ` style="propriete: 42unite;"`: figures the program computed.
    void attributStyleEntier(Balisage propriete, std::int64_t nombre, Balisage unite = "");
    // One decimal; a value that is not finite is written 0.
    void attributStyleDecimal(Balisage propriete, double nombre, Balisage unite = "");
    void ressource(RessourceIntegree r) { sortie_.append(r.texte()); }
    void reserver(std::size_t n) { sortie_.reserve(n); }
    void fin() { sortie_.push_back('>'); }
    void texte(std::string_view s);
    void fermer(Balisage balise);  // "</balise>"

    const std::string& resultat() const { return sortie_; }
    std::string prendre() { return std::move(sortie_); }

private:
    void debutAttribut(Balisage nom);      // ` nom="`
    void debutStyle(Balisage propriete);  // ` style="propriete: `

    std::string sortie_;
};

}  // namespace tabloire::plateforme::html
