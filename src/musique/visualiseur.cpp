/*
 * Gives the screen's page what it needs to open the visualiser relay, as one small JSON object,
 * and serves a block of recorded frames as raw bytes. The relay's address is derived from the
 * client's `Base` at each request, and nothing is kept between requests.
 */
#include "musique/visualiseur.hpp"

#include <iterator>

#include "musique/trames_essai.hpp"
#include "plateforme/http/locale.hpp"
#include "plateforme/json/ecriture.hpp"

namespace tabloire {

namespace {

struct ConfigurationVisualiseur {
    std::int64_t decalage = 0;
    std::string jeton;
    std::string relais;
};

constexpr auto champsJSON(const ConfigurationVisualiseur*) {
    using namespace plateforme::json;
    return std::tuple{champ("decalage_ms", &ConfigurationVisualiseur::decalage),
                      champ("jeton", &ConfigurationVisualiseur::jeton),
                      champ("relais", &ConfigurationVisualiseur::relais)};
}

}  // namespace

std::string relaisDe(std::string_view base) {
    if (base.ends_with('/')) base.remove_suffix(1);
    // Cutting four characters off an "https:" base leaves "s:" in front, so the added "ws" makes
    // "wss:" and an encrypted base keeps an encrypted relay.
    std::string relais = base.starts_with("http") ? "ws" + std::string(base.substr(4)) : "ws" + std::string(base);
    return relais + "/milkdrop_visualizer";
}

boost::asio::awaitable<void> servirVisualiseur(plateforme::Echange& e, const ClientMA& musique,
                                               std::int64_t decalageMs) {
    // Tested before the token, so a remote client gets 403 whether or not one is set.
    if (!plateforme::estLocale(e)) {
        co_await e.repondreTexte(403, "réservé à l'écran");
        co_return;
    }
    if (musique.Jeton.empty()) {
        co_await e.repondreTexte(503, ErrJetonAbsent.texte);
        co_return;
    }
    plateforme::ReponseHTTP r;
    // The token goes to the screen's own browser only, and stays in no cache.
    r.entetes = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    r.corps = plateforme::json::versJSON(ConfigurationVisualiseur{decalageMs, musique.Jeton, relaisDe(musique.Base)});
    r.corps.push_back('\n');
    co_await e.repondre(std::move(r));
}

boost::asio::awaitable<void> servirTramesDEssai(plateforme::Echange& e) {
    plateforme::ReponseHTTP r;
    r.entetes = {{"Content-Type", "application/octet-stream"}};
    // The length comes from the two ends of the data and not from a terminator, so zero bytes
    // inside the frames are kept.
    r.corps.assign(std::begin(tramesDEssai), std::end(tramesDEssai));
    co_await e.repondre(std::move(r));
}

}  // namespace tabloire
