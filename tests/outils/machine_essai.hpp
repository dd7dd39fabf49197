#pragma once
// A remote machine for the tests: it speaks the line protocol over real TCP.

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client_http.hpp"
#include "machines/machines.hpp"

namespace essai {

class MachineEssai {
public:
    explicit MachineEssai(unsigned short port, const std::string& hote = "127.0.0.1", const std::string& source = {})
        : c_(port, hote, source) {}

    bool connectee() const { return c_.ouverte(); }
    bool envoyer(const std::string& ligne) { return c_.envoyer(ligne + "\n"); }
    bool envoyer(const nlohmann::json& m) { return envoyer(m.dump()); }
    bool envoyerBrut(const std::string& octets) { return c_.envoyer(octets); }

    // The next line, raw or parsed; nothing within the delay.
    std::optional<std::string> ligne(std::chrono::milliseconds delai = 3000ms) { return c_.lireLigne(delai); }
    std::optional<nlohmann::json> message(std::chrono::milliseconds delai = 3000ms);
    // The next message that is not a heartbeat.
    std::optional<nlohmann::json> messageUtile(std::chrono::milliseconds delai = 3000ms);

    // Sends the greeting and gives the screen's answer.
    std::optional<nlohmann::json> bonjour(const std::string& nom, const std::string& jeton, int version = 1);

    bool fermeeParLEcran(std::chrono::milliseconds delai = 3000ms) { return c_.fermeeParLePair(delai); }
    void fermer() { c_.fermer(); }
    Connexion& connexion() { return c_; }

private:
    Connexion c_;
};

nlohmann::json touche(const std::string& id, const std::string& libelle = "Touche", const std::string& genre = "application");

// Registry timings of a few hundred milliseconds, heartbeats and silence
// out of the way.
tabloire::machines::Durees dureesCourtes();

// A PNG signature followed by `graine` bytes: distinct pictures for distinct seeds.
std::string pngBase64(int graine, std::size_t taille = 64);

}  // namespace essai
