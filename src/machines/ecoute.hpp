#pragma once
// The machines' TCP port, opened at start-up when machines are declared.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "machines/machines.hpp"
#include "machines/protocole/flux.hpp"
#include "plateforme/erreur.hpp"
#include "plateforme/horloge.hpp"
#include "plateforme/journal.hpp"

namespace tabloire::machines {

// TLS on the port: both files, or neither (in clear, as without them).
struct ReglagesTls {
    std::string certificat;   // CERTIFICAT_MACHINES, PEM
    std::string cle;          // CLE_MACHINES, PEM
    bool clairAdmis = false;  // MACHINES_EN_CLAIR: peers in clear still accepted beside TLS
};

struct EcouteMachines {
    std::unique_ptr<Registre> registre;  // absent: no machine port
    unsigned short port = 0;             // where the port listens
    std::optional<protocole::Empreinte> empreinte;  // the certificate's, with TLS
    plateforme::Echec erreur;
};

// Parses the token list, loads the certificate and key (checked at the
// registry's wall clock), opens the port and starts the registry's accept
// loop in a task of its own, which logs "machines : <error>" if it ever ends.
// No address, or no machine declared: no port, no error.
EcouteMachines ecouterMachines(const boost::asio::any_io_executor& ex, std::string_view adresse,
                               std::string_view jetons, std::function<void()> prevenir,
                               plateforme::Journal& journal, Durees durees, plateforme::HorlogeMurale horloge,
                               const ReglagesTls& tls = {});

}  // namespace tabloire::machines
