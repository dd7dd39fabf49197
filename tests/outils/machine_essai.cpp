/*
 * Reads and writes one JSON object per line over a test connection, and builds the small values
 * that machine tests share: keys, short timings and pictures. Reading goes in layers:
 * `messageUtile` calls `message`, which parses what `ligne` returns.
 */
#include "machine_essai.hpp"

#include "plateforme/base64.hpp"

namespace essai {

std::optional<nlohmann::json> MachineEssai::message(std::chrono::milliseconds delai) {
    auto l = ligne(delai);
    if (!l) return std::nullopt;
    // With exceptions off, a line that is not JSON gives a discarded value, so nullopt means that
    // no line came.
    return nlohmann::json::parse(*l, nullptr, false);
}

std::optional<nlohmann::json> MachineEssai::messageUtile(std::chrono::milliseconds delai) {
    // The deadline is fixed once, so heartbeats skipped in the loop do not lengthen the wait.
    auto limite = std::chrono::steady_clock::now() + delai;
    for (;;) {
        auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
        if (reste.count() <= 0) return std::nullopt;
        auto m = message(reste);
        if (!m || (*m)["type"] != "battement") return m;
    }
}

std::optional<nlohmann::json> MachineEssai::bonjour(const std::string& nom, const std::string& jeton, int version) {
    envoyer(nlohmann::json{{"type", "bonjour"}, {"protocole", version}, {"machine", nom}, {"jeton", jeton}});
    return message();
}

nlohmann::json touche(const std::string& id, const std::string& libelle, const std::string& genre) {
    nlohmann::json t{{"id", id}, {"libelle", libelle}, {"genre", genre}};
    if (genre == "commande") t["delai"] = 1;
    return t;
}

tabloire::machines::Durees dureesCourtes() {
    using namespace std::chrono_literals;
    tabloire::machines::Durees d;
    d.Bonjour = 300ms;
    d.Battement = 10s;
    d.Silence = 10s;
    d.Pris = 300ms;
    d.Application = 400ms;
    d.Marge = 200ms;
    d.Ecriture = 1s;
    return d;
}

std::string pngBase64(int graine, std::size_t taille) {
    std::vector<std::uint8_t> o{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // Bytes wrap at 256: seed 1 gives 31, 32 and so on, and seeds 256 apart give the same picture.
    // A `taille` under 8 still leaves the whole signature.
    for (std::size_t i = 0; o.size() < taille; ++i) o.push_back(static_cast<std::uint8_t>(static_cast<std::size_t>(graine) * 31 + i));
    return tabloire::plateforme::base64(o.data(), o.size());
}

}  // namespace essai
