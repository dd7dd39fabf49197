#pragma once
// The machines' TCP port, opened at start-up when machines are declared.

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "machines/machines.hpp"
#include "plateforme/erreur.hpp"
#include "plateforme/horloge.hpp"
#include "plateforme/journal.hpp"

namespace machines {

struct EcouteMachines {
    std::unique_ptr<Registre> registre;  // absent: no machine port
    unsigned short port = 0;             // where the port listens
    plateforme::Echec erreur;
};

// Parses the token list, opens the port and starts the registry's accept loop
// in a task of its own, which logs "machines : <error>" if it ever ends. No
// address, or no machine declared: no port, no error.
EcouteMachines ecouterMachines(const boost::asio::any_io_executor& ex, std::string_view adresse,
                               std::string_view jetons, std::function<void()> prevenir,
                               plateforme::Journal& journal, Durees durees, plateforme::HorlogeMurale horloge);

}  // namespace machines
