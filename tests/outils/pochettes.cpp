/*
 * Draws an SVG cover from a number and serves such covers over HTTP. The number alone decides the
 * colours and the place and size of the large disc, so the handler keeps no state and the same
 * address gives the same picture each time. The route's handler turns the path segment into that
 * number and calls the drawing function.
 */
#include "pochettes.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "plateforme/http/http.hpp"

namespace essai {

// A cover: a square of two colours and a disc, as SVG.
std::string pochette(int i) {
    static constexpr std::array<std::array<const char*, 2>, 9> teintes{{{"#274b8f", "#7fb2ff"},
                                                                        {"#6a2a5e", "#f08ac8"},
                                                                        {"#1f5f4a", "#7fe0b8"},
                                                                        {"#7a4a16", "#ffc46b"},
                                                                        {"#3b2a7a", "#a89bff"},
                                                                        {"#5f1f2a", "#ff8a9b"},
                                                                        {"#1d4f63", "#79d6f2"},
                                                                        {"#4d5a1a", "#d8ec7a"},
                                                                        {"#333a48", "#b8c2d6"}}};
    // The cast comes before the remainder, so a negative number still lands on an index from 0 to
    // 8. Cover 10 takes index 1, the second pair.
    const auto& t = teintes[static_cast<std::size_t>(i) % teintes.size()];
    // The placeholders take the two colours, then the disc's centre and radius: cover 10 gives
    // centre 141, 120 and radius 88. The remainders by 9, 7, 5 and 4 share no factor, so covers 0
    // to 1259 all differ.
    return fmt::format(R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="300" height="300" viewBox="0 0 300 300">)svg"
                       R"svg(<defs><linearGradient id="f" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="{}"/>)svg"
                       R"svg(<stop offset="1" stop-color="{}"/></linearGradient></defs>)svg"
                       R"svg(<rect width="300" height="300" fill="url(#f)"/>)svg"
                       R"svg(<circle cx="{}" cy="{}" r="{}" fill="rgba(255,255,255,.22)"/>)svg"
                       R"svg(<circle cx="150" cy="150" r="18" fill="rgba(0,0,0,.35)"/></svg>)svg",
                       t[0], t[1], 90 + 17 * (i % 7), 120 + 11 * (i % 5), 70 + 9 * (i % 4));
}

std::unique_ptr<ServeurDeFaux> serveurDePochettes() {
    auto table = std::make_shared<tabloire::plateforme::TableDesRoutes>();
    table->ajouter("GET /pochette/{n}", [](tabloire::plateforme::Echange& e) -> boost::asio::awaitable<void> {
        // `atoi` stops at the first character that is not a digit, so "12.svg" gives 12 and a name
        // without leading digits gives cover 0.
        const int n = std::atoi(std::string(e.parametre("n")).c_str());
        tabloire::plateforme::ReponseHTTP r;
        r.entetes = {{"Content-Type", "image/svg+xml"}, {"Cache-Control", "max-age=3600"}};
        r.corps = pochette(n);
        co_await e.repondre(std::move(r));
    });
    return std::make_unique<ServeurDeFaux>(table);
}

}  // namespace essai
