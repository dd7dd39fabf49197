// The dashboard with representative data, served by the real server over its
// real sources, all of them our own fakes on loopback: five windows (tabs,
// gauges in every colour class, one figure not given), a playing track with a
// cover and a palette, eight favourites, two speakers, two machines (one
// unreachable) with sixteen keys, and the weather by day and by night.
//
//   bench_vitrine              prints four lines and serves until its input
//                              closes: "images <https base> <url>" (where the
//                              favourites' covers are really served), "jour
//                              <url>", "nuit <url>" (the same scene, the
//                              night's weather) and "statique <url>" (the
//                              day's page as a fixed answer);
//   bench_vitrine --mesurer N  also times N GET / one after another on one
//                              connection and prints the median and p99.
//
// bench/captures takes the screenshots from it; bench/lancer measures the
// request rates.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client_http.hpp"
#include "fausse_meteo.hpp"
#include "isolation.hpp"
#include "faux_ma.hpp"
#include "machine_essai.hpp"
#include "plateforme/base64.hpp"
#include "serveur_de_faux.hpp"
#include "pochettes.hpp"
#include "serveur_essai.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// ---- Pictures ---------------------------------------------------------------

std::uint32_t crc32(const std::uint8_t* o, std::size_t n, std::uint32_t c = 0) {
    // Complementing on entry and on exit follows the usual CRC-32, and makes the sum resumable:
    // passing an earlier result as `c` undoes its final complement and carries on from there. The
    // default 0 starts a new sum.
    c = ~c;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= o[i];
        // One bit at a time, low bit first. `0u - (c & 1u)` is all ones when the bit about to
        // leave is set and zero otherwise, so the polynomial is applied only in the first case,
        // without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Most significant byte first, as PNG wants its integers and zlib its final checksum: 48 is
// written 00 00 00 30. The cast keeps the low eight bits of each shift.
void mot32(std::vector<std::uint8_t>& o, std::uint32_t v) {
    for (int d = 24; d >= 0; d -= 8) o.push_back(static_cast<std::uint8_t>(v >> d));
}

// Appends one PNG chunk: length, type, data, CRC. The length counts the data alone but the CRC
// covers the type as well, hence the joined copy `t`. `type` must have four characters; its
// terminator is not copied. Empty data, as for IEND, gives a length of 0 and a CRC over the type
// only.
void bloc(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& donnees) {
    mot32(png, static_cast<std::uint32_t>(donnees.size()));
    std::vector<std::uint8_t> t(type, type + 4);
    t.insert(t.end(), donnees.begin(), donnees.end());
    png.insert(png.end(), t.begin(), t.end());
    mot32(png, crc32(t.data(), t.size()));
}

// A key's icon: a real 48 × 48 PNG (a coloured disc with a lighter ring),
// stored without compression, which every decoder reads.
std::string iconePNG(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    constexpr int cote = 48;
    // The raw picture, row by row: one filter byte, then 48 pixels of four bytes, so 193 bytes a
    // row and 9264 in all.
    std::vector<std::uint8_t> brut;
    for (int y = 0; y < cote; ++y) {
        brut.push_back(0);  // no filter
        for (int x = 0; x < cote; ++x) {
            // Pixels run from 0 to 47, so 23.5 is the exact centre and the disc is symmetrical.
            // Distances stay squared to avoid a root. At x = 40, y = 23, d2 is 272.25 + 0.25 =
            // 272.5, between 225 and 324: the ring. A corner gives 1104.5, beyond 484: outside the
            // disc.
            const double dx = x - 23.5, dy = y - 23.5, d2 = dx * dx + dy * dy;
            const bool disque = d2 < 22.0 * 22.0, anneau = d2 > 15.0 * 15.0 && d2 < 18.0 * 18.0;
            brut.push_back(anneau ? 255 : r);
            brut.push_back(anneau ? 255 : g);
            brut.push_back(anneau ? 255 : b);
            // Alpha alone cuts out the disc; the pixels outside it still carry the colour but are
            // fully transparent. The ring lies inside the disc, so it is opaque.
            brut.push_back(disque ? 255 : 0);
        }
    }
    // The zlib header: deflate with a 32 KiB window. Read as one big-endian number, the two bytes
    // must be a multiple of 31, and 0x7801 is 31 × 991, so neither can change alone.
    std::vector<std::uint8_t> z{0x78, 0x01};
    std::uint32_t a = 1, s = 0;
    // A stored block has a 16-bit length, hence the cut at 65535 bytes. The 9264 bytes of this
    // picture fit in one block, which is also the last and so carries the flag 1.
    for (std::size_t i = 0; i < brut.size(); i += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, brut.size() - i);
        z.push_back(i + n == brut.size() ? 1 : 0);
        // Length, then its one's complement, both low byte first, unlike the PNG integers around
        // them. For 9264 (0x2430) the four bytes are 30 24 CF DB; a decoder rejects the block when
        // the two do not match.
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(z.end(), brut.begin() + static_cast<std::ptrdiff_t>(i), brut.begin() + static_cast<std::ptrdiff_t>(i + n));
    }
    // Adler-32, which closes the zlib stream. It runs over the raw picture, not over the block
    // headers added to `z`. Reducing at each byte keeps both sums below 65521, so each fits its
    // half of the final 32-bit word.
    for (std::uint8_t o : brut) {
        a = (a + o) % 65521;
        s = (s + a) % 65521;
    }
    mot32(z, (s << 16) | a);
    std::vector<std::uint8_t> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> ihdr;
    mot32(ihdr, cote);
    mot32(ihdr, cote);
    // The three zeros are the compression method, the filter method and no interlacing. With the
    // two sizes this makes the 13 bytes IHDR must have.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA
    // The order matters: the header chunk comes first after the signature, and IEND closes the
    // file.
    bloc(png, "IHDR", ihdr);
    bloc(png, "IDAT", z);
    bloc(png, "IEND", {});
    return tabloire::plateforme::base64(png.data(), png.size());
}

// ---- The scene --------------------------------------------------------------

json lecteurJoue(const std::string& images) {
    json l = essai::lecteur("salon", "Salon", "playing");
    l["volume_level"] = 35;
    // The position and its date go together: 83 s is where the piece stood at this very instant,
    // in seconds since the Unix epoch. With an older date, a reader that adds the time gone by
    // would place the piece too far on.
    l["elapsed_time"] = 83.0;
    l["elapsed_time_last_updated"] = std::chrono::duration<double>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    l["current_media"] = {{"title", "Gymnopédie n° 1"},
                          {"artist", "Erik Satie"},
                          {"album", "Gymnopédies et Gnossiennes"},
                          {"image_url", images + "/pochette/8.svg"},
                          {"duration", 205.0},
                          {"palette", {{"background_dark", {38, 52, 84}}, {"on_dark", {140, 178, 255}}}}};
    return l;
}

// The favourites' covers are https addresses (the only ones a favourite
// shows); bench/captures.mjs answers them in the browser from the cover server.
constexpr const char* pochettesHTTPS = "https://pochettes.vitrine";

// The rank serves both as the album's identifier and as the cover's number, so favourites use
// covers 0 to 7 and the playing track, with cover 8, stays distinct. The array's size is fixed: a
// name removed without changing the 8 would leave a null pointer at its end.
json favoris() {
    static constexpr std::array<const char*, 8> noms{"Kind of Blue", "Les Nuits d'été", "Radio Classique",
                                                     "Blue Train", "Le Sacre du printemps", "Mingus Ah Um",
                                                     "France Musique", "Concerto pour piano n° 2 en do mineur"};
    json items = json::array();
    for (std::size_t i = 0; i < noms.size(); ++i) {
        json images_ = json::array({{{"type", "thumb"}, {"path", fmt::format("{}/pochette/{}.svg", pochettesHTTPS, i)},
                                     {"remotely_accessible", true}}});
        items.push_back({{"uri", fmt::format("library://album/{}", i)}, {"name", noms[i]},
                         {"metadata", {{"images", images_}}}});
    }
    return items;
}

// The windows differ in which keys they carry as much as in their values: only the first has
// `devant`, the last two have no `onglets`, and several leave out the model, the cost or the
// tests. `sept_jours` at -1 is the figure not given. The tints cover long and short hexadecimal,
// CSS names and, in the last window, a text that is no colour.
json fenetres() {
    auto onglet = [](const char* role, bool occupe, const char* depuis) {
        return json{{"role", role}, {"occupe", occupe}, {"depuis", depuis}};
    };
    return json::array({
        {{"projet", "tabloire"}, {"teinte", "#6c84ff"}, {"branche", "page/feuille-de-style"}, {"devant", true},
         {"contexte", 34}, {"cinq_heures", 62}, {"sept_jours", 18}, {"modele", "opus"}, {"effort", "haut"},
         {"duree", "1 h 12"}, {"cout", 3.4}, {"session_vue", "1 min"}, {"tests_rouges", false}, {"tests_quand", "10:38"},
         {"onglets", json::array({onglet("agent", true, "4 min"), onglet("tests", false, ""), onglet("serveur", false, "")})}},
        {{"projet", "atelier-bois"}, {"teinte", "tomato"}, {"branche", "main"}, {"contexte", 71}, {"cinq_heures", 88},
         {"sept_jours", 45}, {"modele", "sonnet"}, {"session_vue", "6 min"}, {"tests_rouges", true},
         {"tests_quand", "10:21"}, {"onglets", json::array({onglet("agent", false, ""), onglet("make", true, "12 min")})}},
        {{"projet", "inventaire"}, {"teinte", "#3a7"}, {"branche", "correctif/etiquettes"}, {"contexte", 12},
         {"cinq_heures", 5}, {"sept_jours", -1}, {"modele", "haiku"}, {"session_vue", "22 min"},
         {"onglets", json::array({onglet("agent", false, "")})}},
        {{"projet", "commandes-clients"}, {"teinte", "gold"}, {"branche", "main"}, {"contexte", 96},
         {"cinq_heures", 41}, {"sept_jours", 77}, {"duree", "3 h 05"}, {"cout", 12.75}, {"session_vue", "2 min"},
         {"tests_rouges", false}},
        {{"projet", "site-vitrine"}, {"teinte", "url(javascript:alert(1))"}, {"contexte", 50}, {"cinq_heures", 23},
         {"sept_jours", 9}, {"session_vue", "1 h 40"}},
    });
}

// Builds the sixteen key declarations from one table. `icone` chooses the picture: -1 takes the
// emoji, 0 to 4 a drawn PNG in the colour of that rank, so a new value needs a new entry in
// `couleurs`. Five keys have a PNG and eleven an emoji.
json touchesAtelier() {
    struct T {
        const char* id;
        const char* libelle;
        const char* emoji;
        int icone;  // -1: the emoji
        bool confirmer;
    };
    static constexpr std::array<T, 16> liste{{{"cafe", "Café", "☕", -1, false},
                                              {"compresseur", "Compresseur", "", 0, false},
                                              {"aspiration", "Aspiration", "🌀", -1, false},
                                              {"lumiere", "Lumière établi", "💡", -1, false},
                                              {"sauvegarde", "Sauvegarde NAS", "", 1, true},
                                              {"imprimante", "Imprimante 3D", "", 2, false},
                                              {"chauffage", "Chauffage", "🔥", -1, false},
                                              {"radio", "Radio atelier", "📻", -1, false},
                                              {"porte", "Porte du garage", "🚪", -1, true},
                                              {"ventilation", "Ventilation", "", 3, false},
                                              {"arrosage", "Arrosage", "💧", -1, false},
                                              {"extinction", "Tout éteindre", "🔌", -1, true},
                                              {"photos", "Importer les photos de l'appareil", "📷", -1, false},
                                              {"etiquettes", "Étiquettes", "", 4, false},
                                              {"minuteur", "Minuteur 10 min", "⏱", -1, false},
                                              {"sonnette", "Sonnette", "🔔", -1, false}}};
    static constexpr std::array<std::array<std::uint8_t, 3>, 5> couleurs{
        {{90, 140, 255}, {120, 220, 160}, {255, 180, 90}, {200, 130, 255}, {255, 120, 140}}};
    json touches = json::array();
    for (const T& t : liste) {
        // The icon's number also decides the kind of key: only number 1, the backup, is declared
        // as "commande". Renumbering the icons would therefore change which key is of that kind.
        json k = essai::touche(t.id, t.libelle, t.icone == 1 ? "commande" : "application");
        if (t.icone >= 0) {
            const auto& c = couleurs[static_cast<std::size_t>(t.icone)];
            k["icone"] = {{"png", iconePNG(c[0], c[1], c[2])}};
        } else {
            k["icone"] = {{"emoji", t.emoji}};
        }
        // The key `confirmer` is present only when true; the other declarations leave it out.
        if (t.confirmer) k["confirmer"] = true;
        touches.push_back(k);
    }
    return touches;
}

// One complete dashboard with sources of its own, so that two scenes can live side by side.
// Members are destroyed in reverse order: the connected machine goes first, then the server, and
// the fakes it reads from last. Keep the sources declared above `serveur`. The constructor fills
// the sources, starts the server, pushes the state and the machines, then asks for a first page;
// any failure throws.
struct Scene {
    std::unique_ptr<essai::ServeurDeFaux> images = essai::serveurDePochettes();
    essai::FauxMA ma;
    essai::FausseMeteo meteo;
    essai::ServeurEssai serveur;
    std::unique_ptr<essai::MachineEssai> atelier;

    explicit Scene(bool jour) {
        // Read first because the playing track's cover address is built from it.
        const std::string base = images->base();
        ma.enveloppe(false);
        ma.lecteurs(json::array({lecteurJoue(base), essai::lecteur("cuisine", "Cuisine", "idle", false)}));
        ma.bibliotheque("albums", favoris());
        meteo.lieux(json::array({{{"name", "Bruxelles"}, {"latitude", 50.85}, {"longitude", 4.35}}}));
        meteo.prevision(jour ? essai::prevision(7, 2, 1) : essai::prevision(3, 2, 0));

        // A reference, so these lines write into the server's own parameters. They come before
        // `demarrer()`, so the server starts with the loopback addresses already in place. One
        // fake answers both forecasts and geocoding.
        auto& c = serveur.parametres.configuration;
        c.musicAssistant = ma.base();
        c.musicJeton = "jeton-vitrine";
        c.meteo = "Bruxelles";
        c.meteoPrevisions = meteo.base();
        c.meteoGeocodage = meteo.base();
        serveur.parametres.racineSysteme = "/";  // this host's own gauges
        // These names and tokens are the ones `brancherMachines()` below presents in its
        // greetings; change them in both places, or the scene stops with an exception.
        serveur.brancherMachines({{"atelier", "a"}, {"garage", "g"}}, tabloire::machines::DureesParDefaut);
        serveur.demarrer();

        // Both steps talk to the running server through its ports, so they follow `demarrer()`.
        // They precede the first GET, so that the page asked for there comes after the windows and
        // the keys were sent.
        pousser();
        brancherMachines();
        // The first view waits for every source once.
        if (!essai::requete(serveur.port(), "GET", "/", {}, {}, 10s)) throw std::runtime_error("GET / sans réponse");
    }

    void pousser() {
        json etat{{"machine", "poste-atelier"}, {"fenetres", fenetres()},
                  {"messagerie", {{"app", "Messages"}, {"ouverte", true}, {"non_lus", 3}}}};
        // Goes through the real POST route rather than setting the state directly. Anything but a
        // 204, or no answer at all, stops the scene instead of leaving a page without its windows.
        auto r = essai::requete(serveur.port(), "POST", "/etat", etat.dump(), {{"Content-Type", "application/json"}});
        if (!r || r->statut != 204) throw std::runtime_error("POST /etat refusé");
    }

    void brancherMachines() {
        // Held in a member, so the connection stays open as long as the scene; a local variable
        // would close it on return, as happens to the garage below.
        atelier = std::make_unique<essai::MachineEssai>(serveur.portMachines());
        auto b = atelier->bonjour("atelier", "a");
        if (!b || (*b)["type"] != "bienvenue") throw std::runtime_error("atelier refusée");
        // The keys are declared before the states, which refer to them by `id`; each identifier
        // below exists in `touchesAtelier()`. Together the states show two open keys, one running,
        // one last run that succeeded and one that failed with a detail.
        atelier->envoyer(json{{"type", "touches"}, {"touches", touchesAtelier()}});
        atelier->envoyer(json{{"type", "etat"}, {"id", "cafe"}, {"ouverte", true}});
        atelier->envoyer(json{{"type", "etat"}, {"id", "radio"}, {"ouverte", true}});
        atelier->envoyer(json{{"type", "etat"}, {"id", "sauvegarde"}, {"dernier", {{"issue", "fait"}, {"age", 2400}}}});
        atelier->envoyer(json{{"type", "etat"}, {"id", "imprimante"}, {"en_cours", true}});
        atelier->envoyer(json{{"type", "etat"},
                              {"id", "arrosage"},
                              {"dernier", {{"issue", "echoue"}, {"detail", "vanne bloquée"}, {"age", 600}}}});

        // The garage declared its keys, then went away: unreachable, inert.
        essai::MachineEssai garage(serveur.portMachines());
        auto g = garage.bonjour("garage", "g");
        if (!g || (*g)["type"] != "bienvenue") throw std::runtime_error("garage refusée");
        garage.envoyer(json{{"type", "touches"},
                            {"touches", json::array({essai::touche("portail", "Portail"),
                                                     essai::touche("eclairage", "Éclairage")})}});
        // Nothing here reports that the keys were taken in, so a pause leaves the server time to
        // read them before the connection closes. The second pause lets it notice the departure
        // before the first page is asked for.
        std::this_thread::sleep_for(200ms);
        garage.fermer();
        std::this_thread::sleep_for(200ms);
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}/", serveur.port()); }
};

// The same bytes as a fixed answer, from the same HTTP layer: the ceiling
// that GET / is measured against.
std::unique_ptr<essai::ServeurDeFaux> serveurStatique(std::string page) {
    auto table = std::make_shared<tabloire::plateforme::TableDesRoutes>();
    // The page is moved once into a shared constant string, and the handler's copy of the pointer
    // keeps it alive as long as the route. Each answer takes its own copy of the bytes, since the
    // reply is moved away when sent.
    auto octets = std::make_shared<const std::string>(std::move(page));
    table->ajouter("GET /", [octets](tabloire::plateforme::Echange& e) -> boost::asio::awaitable<void> {
        tabloire::plateforme::ReponseHTTP r;
        r.entetes = {{"Content-Type", "text/html; charset=utf-8"}};
        r.corps = *octets;
        co_await e.repondre(std::move(r));
    });
    return std::make_unique<essai::ServeurDeFaux>(table);
}

void mesurer(unsigned short port, int n) {
    // One connection for the whole run, so the cost of connecting stays out of the timings. Each
    // request leaves only after the previous reply was read, so none waits behind another.
    essai::Connexion c(port);
    std::vector<double> ms;
    std::size_t taille = 0;
    for (int i = 0; i < n; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        c.envoyer(essai::texteRequete("GET", "/", {}, {}, false));
        auto r = c.lireReponse(5s);
        // A missing reply or another status ends the measurement: a quick error page must not
        // count as a fast answer.
        if (!r || r->statut != 200) throw std::runtime_error("GET / en échec");
        // The clock stops once the reply has been read, so the time includes the client's own
        // reading. It is a steady clock, which a change of the system's time does not disturb.
        ms.push_back(banc::ms(std::chrono::steady_clock::now() - t0));
        taille = r->corps.size();
    }
    const auto latences = banc::centiles(std::move(ms));
    std::printf("GET /, %d requêtes l'une après l'autre : médiane %.3f ms, p99 %.3f ms ; page de %zu octets\n", n,
                latences.p50, latences.p99, taille);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Zero means no measurement. Text that is not a number also gives zero through `atoi`, and
        // so does a different count of arguments.
        int nombre = 0;
        if (argc == 3 && std::string(argv[1]) == "--mesurer") nombre = std::atoi(argv[2]);
        Scene jour(true);
        Scene nuit(false);
        // Taken once from the day's scene, so the fixed answer keeps these bytes even if the live
        // page changes later. Without a reply the fixed page is empty.
        auto page = essai::requete(jour.serveur.port(), "GET", "/");
        auto statique = serveurStatique(page ? page->corps : std::string());
        // Measured before the addresses are printed, so a program waiting for them does not load
        // the server meanwhile. The result's line therefore comes before the four others.
        if (nombre > 0) mesurer(jour.serveur.port(), nombre);
        std::printf("images %s %s\njour %s\nnuit %s\nstatique %s/\n", pochettesHTTPS, jour.images->base().c_str(),
                    jour.url().c_str(), nuit.url().c_str(), statique->base().c_str());
        // Through a pipe, standard output is buffered in blocks: without this flush the reader
        // would wait for the addresses while this process waits on its input.
        std::fflush(stdout);
        std::string ligne;
        // The lines themselves are ignored; only the end of the input leaves the loop, and
        // returning then takes down both scenes and the fixed server.
        while (std::getline(std::cin, ligne)) {
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_vitrine : %s\n", e.what());
        return 1;
    }
}
