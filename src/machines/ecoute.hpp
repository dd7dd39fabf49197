#pragma once
// The machines' TCP port, opened at start-up when machines are declared.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "machines/machines.hpp"
#include "plateforme/erreur.hpp"
#include "plateforme/journal.hpp"

namespace tabloire {

struct EcouteMachines {
    std::unique_ptr<machines::Registre> registre;         // absent: no machine port
    std::optional<boost::asio::ip::tcp::endpoint> point;  // where the port listens
    plateforme::Echec erreur;
};

// Parses the token list, opens the port and starts the registry's accept loop
// in a task of its own. No address, or no machine declared: no port, no error.
EcouteMachines ecouterMachines(const boost::asio::any_io_executor& ex, std::string_view adresse,
                               std::string_view jetons, std::function<void()> prevenir,
                               plateforme::Journal& journal);

}  // namespace tabloire
