#pragma once
// Starting a coroutine of its own: an exception that escapes it is logged, never
// swallowed.

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "plateforme/journal.hpp"

namespace plateforme {

template <class Executeur>
void lancer(const Executeur& ex, boost::asio::awaitable<void> tache, Journal& journal, std::string nom) {
    boost::asio::co_spawn(ex, std::move(tache), [&journal, nom = std::move(nom)](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            journal.ecrire(nom, ":", x.what());
        } catch (...) {
            journal.ecrire(nom, ": exception inconnue");
        }
    });
}

}  // namespace plateforme
