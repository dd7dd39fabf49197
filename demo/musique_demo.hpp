#pragma once
// A music server for the demo: the command API of a Music Assistant with two
// speakers, one of them playing, a queue of five pieces that move on by
// themselves, favourites of three kinds, and the screen's commands obeyed
// (play/pause, next, previous, volume, playing a favourite), so that every
// button of the music page does what it says.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "plateforme/http/http.hpp"
#include "serveur_de_faux.hpp"

namespace demo {

class MusiqueDemo {
public:
    // `pochettes`: the base of a cover server (GET /pochette/{n}.svg); on
    // this loopback port (0: one the system chooses), each answer sent after
    // `retard` (a slow music server, for the benchmarks of a failing source).
    explicit MusiqueDemo(std::string pochettes, unsigned short port = 0,
                         std::chrono::milliseconds retard = std::chrono::milliseconds(0));

    std::string base() const { return serveur_->base(); }

private:
    using Instant = std::chrono::system_clock::time_point;

    struct Lecteur {
        std::string id, nom;
        std::string etat = "idle";      // "playing", "paused" or "idle"
        std::optional<std::size_t> piste;  // in the queue
        std::string titreFavori;        // a favourite played: its name as the title
        double position = 0;            // seconds, at `depuis`
        Instant depuis;
        int volume = 40;
    };

    boost::asio::awaitable<void> repondre(tabloire::plateforme::Echange& e);
    nlohmann::json executer(const std::string& commande, const nlohmann::json& args, Instant maintenant);
    void avancer(Lecteur& l, Instant maintenant);
    nlohmann::json decrire(const Lecteur& l) const;
    Lecteur* lecteur(const nlohmann::json& args, const char* cle);

    std::string pochettes_;
    const std::chrono::milliseconds retard_;
    mutable std::mutex mu_;
    std::vector<Lecteur> lecteurs_;
    std::unique_ptr<essai::ServeurDeFaux> serveur_;  // last: it goes first
};

}  // namespace demo
