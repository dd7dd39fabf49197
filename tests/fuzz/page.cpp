// The page rendered from arbitrary views. The input's bytes fill a view
// through the records' own JSON descriptions (every member of every record,
// texts taken raw from the input or from a pool of hostile ones), then the
// page is read back with a strict tokenizer. What must hold: valid UTF-8;
// the doctype, then one html, one head, one body, one style and one script,
// every element closed in order; every element and attribute name one the
// renderer writes itself (a word of its sources); every attribute value in
// double quotes with nothing raw in it; no raw '<', '>' or stray '&' in text;
// the style sheet and the script as built, the script's only datum a number.
// And the same view renders the same page.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commun.hpp"
#include "ecran/vue.hpp"
#include "mots_du_rendu.hpp"
#include "page/page.hpp"
#include "plateforme/json/json.hpp"

namespace {

using fuzz::faute;
namespace json = tabloire::plateforme::json;

// Texts that have found faults in renderers: markup, quotes, URLs, CSS, bytes
// that are not UTF-8, separators JavaScript reads as line ends.
constexpr std::string_view reserve[] = {
    "", "</script>", "<script>alert(1)</script>", "\"'><b onclick=x>", "javascript:alert(1)", " JaVaScRiPt:x",
    "data:text/html,<b>", "http://a/b?c=\"d\"", "https://x.invalid/p.png", "/icone/a.png", "mailto:a@b", "//evil",
    "#3a7", "#ffffff", "red", "rgb(1, 2, 3)", "red;}</style><script>", "url(x)", "expression(1)", "\xff\xfe<\xc3",
    "a\xe2\x80\xa8" "b", "&amp;", "&#", "<!--", "-->", "]]>", std::string_view("\0x", 2), "é « » …", "🔧", "depose", "pris", "fait",
    "echoue", "sans-nouvelles", "projets", "musique", "touches", "lecteur-1", "radio", "spotify:1", "0", "-1",
};

// The input, read from its start; past its end, every value is empty or 0.
struct Source {
    std::string_view reste;
    // What one input may ask for at most: past it, lists are empty and long
    // texts short, so that no input takes long to render.
    std::size_t elements = 400;
    int longs = 2;

    std::uint8_t octet() {
        if (reste.empty()) return 0;
        auto o = static_cast<std::uint8_t>(reste.front());
        reste.remove_prefix(1);
        return o;
    }
    std::uint64_t mot() {
        std::uint64_t m = 0;
        for (int i = 0; i < 8; ++i) m = m << 8 | octet();
        return m;
    }
    std::string texte() {
        std::uint8_t o = octet();
        if (o < std::size(reserve)) return std::string(reserve[o]);
        if (o == 0xff && longs-- > 0) {  // long: a reserved text many times over
            std::string t;
            std::string_view r = reserve[octet() % std::size(reserve)];
            for (int i = 0; i < 200; ++i) t.append(r);
            return t;
        }
        std::size_t n = std::min<std::size_t>(o - std::size(reserve), reste.size());
        std::string t(reste.substr(0, n));
        reste.remove_prefix(n);
        return t;
    }
    double reel() {
        static constexpr double remarquables[] = {0, -0.0, 1, 0.5, -1, 59.99, 100, 101, 1e308, -1e308, 5e-324,
                                                  std::numeric_limits<double>::infinity(),
                                                  -std::numeric_limits<double>::infinity(),
                                                  std::numeric_limits<double>::quiet_NaN()};
        std::uint8_t o = octet();
        if (o < std::size(remarquables)) return remarquables[o];
        if (o < 0x80) return o - 0x40;
        std::uint64_t m = mot();
        double x;
        std::memcpy(&x, &m, sizeof x);
        return x;
    }
    std::int64_t entier() {
        std::uint8_t o = octet();
        if (o < 0xc0) return static_cast<std::int64_t>(o) - 0x40;
        return static_cast<std::int64_t>(mot());
    }
    std::size_t nombre() {
        std::uint8_t o = octet();
        std::size_t n = o >= 0xf0 ? o - 0xf0 + 60 : o % 4;  // lists are short, now and then past the 60 keys
        n = std::min(n, elements);
        elements -= n;
        return n;
    }
};

template <class T>
void remplir(Source& s, T& v);

template <json::Enregistrement R>
void remplirEnregistrement(Source& s, R& r) {
    std::apply([&](const auto&... champ) { (remplir(s, r.*(champ.membre)), ...); },
               champsJSON(static_cast<const R*>(nullptr)));
}

template <class T>
void remplir(Source& s, T& v) {
    using namespace json::detail;
    if constexpr (std::is_same_v<T, std::string>) {
        v = s.texte();
    } else if constexpr (std::is_same_v<T, bool>) {
        v = s.octet() & 1;
    } else if constexpr (std::is_integral_v<T>) {
        v = static_cast<T>(s.entier());
    } else if constexpr (std::is_floating_point_v<T>) {
        v = s.reel();
    } else if constexpr (estDuree<T>::value) {
        v = T(static_cast<typename T::rep>(s.entier()));
    } else if constexpr (std::is_same_v<T, json::Brut>) {
        v.texte = s.texte();
    } else if constexpr (std::is_same_v<T, json::Octets>) {
        std::string t = s.texte();
        v.assign(t.begin(), t.end());
    } else if constexpr (estOptionnel<T>::value) {
        if (s.octet() & 1) remplir(s, v.emplace());
    } else if constexpr (estPartage<T>::value) {
        auto p = std::make_shared<std::remove_const_t<typename T::element_type>>();
        remplir(s, *p);
        v = std::move(p);
    } else if constexpr (estListe<T>::value) {
        v.resize(s.nombre());
        for (auto& e : v) remplir(s, e);
    } else if constexpr (estTable<T>::value) {
        for (std::size_t n = s.nombre(); n > 0; --n) remplir(s, v[s.texte()]);
    } else {
        remplirEnregistrement(s, v);
    }
}

const std::set<std::string_view>& motsDuRendu() {
    static const std::set<std::string_view> mots(std::begin(fuzz::motsDuRendu),
                                                 std::end(fuzz::motsDuRendu));
    return mots;
}

bool videDeContenu(std::string_view nom) {
    static const std::set<std::string_view> vides{"area", "base", "br",   "col",   "embed", "hr",  "img",
                                                  "input", "link", "meta", "source", "track", "wbr"};
    return vides.count(nom) > 0;
}

bool lettre(char c) { return c >= 'a' && c <= 'z'; }
bool dansUnNom(char c) { return lettre(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

// What a valid "&…;" is at the start of `s`, 0 when it is none the writer makes.
std::size_t entite(std::string_view s) {
    for (std::string_view e : {"&amp;", "&lt;", "&gt;", "&#34;", "&#39;"}) {
        if (s.starts_with(e)) return e.size();
    }
    return 0;
}

struct Lecture {
    explicit Lecture(std::string_view p) : page(p) {}

    std::string_view page;
    std::size_t i = 0;
    std::vector<std::string_view> ouverts;
    std::map<std::string_view, int> comptes;
    std::string_view style, script;

    [[noreturn]] void echec(std::string_view quoi) const {
        std::size_t debut = i > 120 ? i - 120 : 0;
        faute(quoi, page.substr(debut, 240));
    }

    std::string_view nom() {
        std::size_t debut = i;
        if (i >= page.size() || !lettre(page[i])) echec("nom attendu");
        while (i < page.size() && dansUnNom(page[i])) ++i;
        std::string_view n = page.substr(debut, i - debut);
        if (!motsDuRendu().count(n)) echec("nom que le rendu n'écrit pas");
        return n;
    }

    void valeur() {
        if (i >= page.size() || page[i] != '"') echec("valeur d'attribut sans guillemets");
        for (++i; i < page.size() && page[i] != '"'; ++i) {
            char c = page[i];
            if (c == '<' || c == '>' || c == '\'') echec("octet brut dans une valeur d'attribut");
            if (c == '&') {
                std::size_t n = entite(page.substr(i));
                if (n == 0) echec("« & » nu dans une valeur d'attribut");
                i += n - 1;
            }
        }
        if (i >= page.size()) echec("valeur d'attribut sans fin");
        ++i;
    }

    void balise() {
        ++i;  // '<'
        if (i < page.size() && page[i] == '/') {
            ++i;
            std::string_view n = nom();
            if (i >= page.size() || page[i] != '>') echec("fin de balise fermante");
            ++i;
            if (ouverts.empty() || ouverts.back() != n) echec("élément fermé hors d'ordre");
            ouverts.pop_back();
            return;
        }
        std::string_view n = nom();
        ++comptes[n];
        bool fermee = false;  // "/>": only inside svg, where elements may close themselves
        for (;;) {
            if (i >= page.size()) echec("balise sans fin");
            if (page[i] == '>') break;
            if (page.substr(i).starts_with("/>") && std::find(ouverts.begin(), ouverts.end(), "svg") != ouverts.end()) {
                fermee = true;
                ++i;
                break;
            }
            if (page[i] != ' ') echec("attribut sans blanc devant");
            ++i;
            nom();
            if (i < page.size() && page[i] == '=') {
                ++i;
                valeur();
            }
        }
        ++i;
        if (n == "style" || n == "script") {
            const std::string fin = "</" + std::string(n) + ">";
            auto f = page.find(fin, i);
            if (f == std::string_view::npos) echec("élément de texte brut sans fin");
            (n == "style" ? style : script) = page.substr(i, f - i);
            i = f + fin.size();
            return;
        }
        if (!fermee && !videDeContenu(n)) ouverts.push_back(n);
    }

    void lire() {
        constexpr std::string_view doctype = "<!DOCTYPE html>";
        if (!page.starts_with(doctype)) echec("pas de doctype");
        i = doctype.size();
        while (i < page.size()) {
            char c = page[i];
            if (c == '<') {
                balise();
            } else if (c == '>') {
                echec("« > » nu dans le texte");
            } else if (c == '&') {
                std::size_t n = entite(page.substr(i));
                if (n == 0) echec("« & » nu dans le texte");
                i += n;
            } else {
                if (ouverts.empty() && c != '\n') echec("texte hors de html");
                ++i;
            }
        }
        if (!ouverts.empty()) echec("élément jamais fermé");
        for (std::string_view n : {"html", "head", "body", "style", "script", "title"}) {
            if (comptes[n] != 1) faute("élément qui n'est pas seul de son espèce", n);
        }
    }
};

// The script: the page's script as built, called with "(<integer>);\n".
std::string_view scriptSansDonnee(std::string_view s) {
    constexpr std::string_view fin = ");\n";
    if (!s.ends_with(fin)) faute("script sans sa période", s.substr(s.size() - std::min<std::size_t>(s.size(), 80)));
    std::size_t i = s.size() - fin.size();
    const std::size_t chiffres = i;
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
    if (i == chiffres) faute("période du script qui n'est pas un nombre", s.substr(i - std::min<std::size_t>(i, 80)));
    if (i > 0 && s[i - 1] == '-') --i;
    if (i == 0 || s[i - 1] != '(') faute("période du script qui n'est pas un nombre", s.substr(i - std::min<std::size_t>(i, 80)));
    return s.substr(0, i - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t n) {
    static const std::string reference = tabloire::page::rendrePage(tabloire::Vue{});
    static const Lecture lueReference = [] {
        Lecture l(reference);
        l.lire();
        return l;
    }();

    Source s{std::string_view(reinterpret_cast<const char*>(octets), n)};
    tabloire::Vue v;
    remplirEnregistrement(s, v);
    // What only the page reads.
    v.Phase = s.entier();
    v.Rafraichir = s.entier();
    v.Local = s.octet() & 1;
    v.Decalage = s.entier();

    const std::string page = tabloire::page::rendrePage(v);
    Lecture l(page);
    l.lire();
    if (l.style != lueReference.style) faute("feuille de style changée par les données");
    if (scriptSansDonnee(l.script) != scriptSansDonnee(lueReference.script)) faute("script changé par les données");
    // The rest, where the data is, in UTF-8 (the style sheet and the script are as built).
    const std::string_view p(page);
    const auto debutStyle = static_cast<std::size_t>(l.style.data() - p.data());
    const auto debutScript = static_cast<std::size_t>(l.script.data() - p.data());
    for (std::string_view morceau : {p.substr(0, debutStyle),
                                     p.substr(debutStyle + l.style.size(), debutScript - debutStyle - l.style.size()),
                                     p.substr(debutScript + l.script.size())}) {
        if (!fuzz::utf8Valide(morceau)) faute("page qui n'est pas de l'UTF-8", morceau);
    }
    if (tabloire::page::rendrePage(v) != page) faute("la même vue rend une autre page");
    return 0;
}
