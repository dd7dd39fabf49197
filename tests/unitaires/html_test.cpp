/*
 * Checks how HTML is written from arbitrary strings. The free functions texte, attribut, url,
 * morceauURL and valeurCSS each fit a string to one place in a page, and Document applies such
 * rules while it builds up markup in the order of the calls. Escaping depends on the destination,
 * so the same characters have different expected forms from test to test. Values that cannot be
 * escaped into something harmless, such as a script URL or a broken colour, are replaced whole by
 * a fixed inert value.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "plateforme/html/html.hpp"

namespace {

namespace html = tabloire::plateforme::html;

struct CasTexte {
    std::string entree;
    std::string attendu;
};

TEST(EcritureHTML, ElementTextAndAttributeValues) {
    // Quotes stay as they are, since they have no meaning in element text. An existing "&lt;" is
    // escaped again, because the input is data and not markup. NUL and each invalid byte become
    // U+FFFD; the NUL row passes its length, 7, as a plain literal would stop at "nul".
    for (const CasTexte& c : {
             CasTexte{"atelier", "atelier"},
             CasTexte{"</section><script>alert(1)</script>", "&lt;/section&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
             CasTexte{"a & b", "a &amp; b"},
             CasTexte{"&lt;", "&amp;lt;"},
             CasTexte{"\"guillemets\" et 'apostrophes'", "\"guillemets\" et 'apostrophes'"},
             CasTexte{"ligne\xE2\x80\xA8s\xC3\xA9par\xC3\xA9" "e", "ligne\xE2\x80\xA8s\xC3\xA9par\xC3\xA9" "e"},
             CasTexte{std::string("nul\0ici", 7), "nul\xEF\xBF\xBDici"},
             CasTexte{"mal \xFF\xC3 form\xC3\xA9", "mal \xEF\xBF\xBD\xEF\xBF\xBD form\xC3\xA9"},
         }) {
        EXPECT_EQ(html::texte(c.entree), c.attendu) << c.entree;
    }
    // Inside an attribute a quote could end the value, so both kinds become numeric references on
    // top of the escapes for text.
    for (const CasTexte& c : {
             CasTexte{"x\" onclick=\"alert(1)", "x&#34; onclick=&#34;alert(1)"},
             CasTexte{"x' autofocus onfocus='alert(1)", "x&#39; autofocus onfocus=&#39;alert(1)"},
             CasTexte{"a>b<c&d", "a&gt;b&lt;c&amp;d"},
             CasTexte{"mal \xFF", "mal \xEF\xBF\xBD"},
         }) {
        EXPECT_EQ(html::attribut(c.entree), c.attendu) << c.entree;
    }
}

TEST(EcritureHTML, UrlsKeepOnlyTheWebAndMailSchemes) {
    // The scheme is compared without regard to case, and blanks or line breaks inside it do not
    // hide it, since browsers drop tabs and newlines from URLs. A colon after "?" starts no
    // scheme, so "image.png?a=1:2" passes. A valid %41 is kept, while the stray % of "%zz" becomes
    // %25.
    for (const CasTexte& c : {
             CasTexte{"https://ma.local/imageproxy?path=a&size=256", "https://ma.local/imageproxy?path=a&amp;size=256"},
             CasTexte{"http://ma.local/image.png", "http://ma.local/image.png"},
             CasTexte{"HTTPS://ma.local/x", "HTTPS://ma.local/x"},
             CasTexte{"mailto:atelier@exemple.fr", "mailto:atelier@exemple.fr"},
             CasTexte{"/icone/abc.png", "/icone/abc.png"},
             CasTexte{"image.png?a=1:2", "image.png?a=1:2"},
             CasTexte{"javascript:alert(1)", std::string(html::urlInerte)},
             CasTexte{"JavaScript:alert(1)", std::string(html::urlInerte)},
             CasTexte{" \tjava\nscript:alert(1)", std::string(html::urlInerte)},
             CasTexte{"data:image/svg+xml;base64,PHN2Zz4=", std::string(html::urlInerte)},
             CasTexte{"vbscript:msgbox", std::string(html::urlInerte)},
             CasTexte{"http://x/\" onerror=\"alert(1)", "http://x/%22%20onerror=%22alert(1)"},
             CasTexte{"http://x/a b<c>é", "http://x/a%20b%3Cc%3E%C3%A9"},
             CasTexte{"http://x/%41%zz", "http://x/%41%25zz"},
         }) {
        EXPECT_EQ(html::url(c.entree), c.attendu) << c.entree;
    }
    EXPECT_EQ(html::morceauURL("abc123"), "abc123");
    // A URL piece has its slashes encoded as well, so data cannot add a path level.
    EXPECT_EQ(html::morceauURL("../x/\"y"), "..%2Fx%2F%22y");
}

TEST(EcritureHTML, CssValuesThatAreNotColoursBecomeInert) {
    // Hexadecimal colours may have 3, 4, 6 or 8 digits, and the accepted values come back
    // unchanged.
    for (std::string sure : {"#5ac8fa", "#abc", "#ABCD", "#11223344", "tomato", "rgb(90, 200, 250)",
                             "rgba(1,2,3,.5)", "hsl(200, 50%, 40%)"}) {
        EXPECT_EQ(html::valeurCSS(sure), sure);
    }
    // The whole value has to be one colour. "red blue" fails though both words are colours, and a
    // nested var() fails inside an otherwise plausible hsl().
    for (std::string hostile : {"", "#12", "#12345", "#ggg", "red;background:url(x)", "red}body{display:none",
                                "expression(alert(1))", "url(javascript:alert(1))", "rgb(1,2,3);x:y",
                                "rgb(1,2,3)\" onmouseover=\"x", "hsl(var(--a))", "r\xC3\xA9" "d", "red blue"}) {
        EXPECT_EQ(html::valeurCSS(hostile), html::cssInerte) << hostile;
    }
}

TEST(EcritureHTML, ADocumentKeepsItsStructureWhateverTheData) {
    html::Document d;
    // ouvrir leaves the tag open for attributes until fin writes its ">". Attributes therefore go
    // between the two, and text or children after fin.
    d.ouvrir("div");
    d.attribut("class", "fenetre\"><script>");
    d.attributStyle("--teinte", "red;}</style><script>");
    d.attribut("data-confirmer");
    d.fin();
    d.ouvrir("img");
    d.attributURL("src", "javascript:alert(1)");
    d.fin();
    d.texte("</div><script>x</script>");
    d.fermer("div");
    d.ouvrir("section");
    // This overload takes a ready-made declaration and writes it as given, without the replacement
    // by "inerte" seen above. The caller answers for its content.
    d.attributStyle(html::StyleDeConfiance{"--teinte-musique: #abc;"});
    d.fin();
    d.fermer("section");
    EXPECT_EQ(d.resultat(),
              "<div class=\"fenetre&#34;&gt;&lt;script&gt;\" style=\"--teinte: inerte;\" data-confirmer>"
              "<img src=\"about:invalid#inerte\">"
              "&lt;/div&gt;&lt;script&gt;x&lt;/script&gt;</div>"
              "<section style=\"--teinte-musique: #abc;\"></section>");
}

TEST(EcritureHTML, StylesOfComputedFigures) {
    struct CasChiffre {
        double nombre;
        const char* attendu;
    };
    // One decimal is kept, so 42.26 gives 42.3. NaN and infinity have no CSS notation and fall
    // back to 0.0.
    for (const CasChiffre& c : {CasChiffre{42.26, " style=\"width: 42.3%;\""},
                                CasChiffre{0, " style=\"width: 0.0%;\""},
                                CasChiffre{100, " style=\"width: 100.0%;\""},
                                CasChiffre{std::numeric_limits<double>::quiet_NaN(), " style=\"width: 0.0%;\""},
                                CasChiffre{std::numeric_limits<double>::infinity(), " style=\"width: 0.0%;\""}}) {
        html::Document d;
        d.attributStyleDecimal("width", c.nombre, "%");
        EXPECT_EQ(d.resultat(), c.attendu) << c.nombre;
    }
    html::Document d;
    // Two calls write two style attributes. An HTML parser keeps the first of a repeated
    // attribute, so a real element should receive a single one.
    d.attributStyleEntier("--colonnes", 4);
    d.attributStyleEntier("width", -7, "%");
    EXPECT_EQ(d.resultat(), " style=\"--colonnes: 4;\" style=\"width: -7%;\"");
}

TEST(EcritureHTML, AnEmbeddedResourceIsWrittenAsItStands) {
    // The sheet contains ">", quotes and "&" on purpose: inside a style element entities are not
    // decoded, so escaping them would break the CSS.
    static constexpr html::RessourceIntegree feuille{"body{margin:0}\nb>i{content:\"&\"}"};
    html::Document d;
    d.ressource(feuille);
    EXPECT_EQ(d.resultat(), "body{margin:0}\nb>i{content:\"&\"}");
}

}  // namespace
