#pragma once
// The registry of the remote machines that may connect to the screen.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "plateforme/erreur.hpp"
#include "plateforme/journal.hpp"

namespace machines {

// Machine name → token.
using Jetons = std::map<std::string, std::string>;

// Parses JETONS_MACHINES: "name=token;name=token", blanks around each part
// ignored, empty entries skipped, the later token of a repeated name kept.
plateforme::Resultat<Jetons> LireJetons(std::string_view s);

class Registre {
public:
    Registre(Jetons jetons, std::function<void()> prevenir, plateforme::Journal& journal);

    // Serves the listener until accepting fails; gives that failure.
    boost::asio::awaitable<plateforme::Erreur> Servir(boost::asio::ip::tcp::acceptor ecouteur);

private:
    Jetons jetons_;
    std::function<void()> prevenir_;
    plateforme::Journal& journal_;
};

std::unique_ptr<Registre> NouveauRegistre(Jetons jetons, std::function<void()> prevenir,
                                          plateforme::Journal& journal);

}  // namespace machines
