#pragma once
// Tasks of their own: a coroutine whose escaping exception is logged, never
// swallowed; a one-shot timer.
//
// The one rule of every coroutine of this tree: a co_await stands alone in
// its statement, and its result goes into a named local before anything
// tests or uses it:
//
//     plateforme::Echec echec = co_await executer(std::move(d));
//     if (echec) …
//
// never an awaited value declared or tested in an `if`'s condition, chosen
// by a ternary, passed straight as an argument or returned straight by
// co_return, nor a lambda with captures built in the awaited expression
// (name it first). g++ 12 gets the lifetimes
// of such temporaries wrong across the suspension: they are destroyed twice,
// or read after they are freed, and only on the path where the awaited
// operation fails (a write to a peer that reset, say). tests/lint/coroutines.mjs
// checks the rule over src/.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "plateforme/journal.hpp"

namespace tabloire::plateforme {

// Runs `tache` as a task of its own on `ex`. An exception that escapes it is
// logged as "<nom> : <what>"; `ensuite`, when given, runs once the task has
// ended either way.
template <class Executeur>
void lancer(const Executeur& ex, boost::asio::awaitable<void> tache, Journal& journal, std::string nom,
            std::function<void()> ensuite = {}) {
    boost::asio::co_spawn(ex, std::move(tache),
                          [&journal, nom = std::move(nom), ensuite = std::move(ensuite)](std::exception_ptr e) {
                              if (e) {
                                  try {
                                      std::rethrow_exception(e);
                                  } catch (const std::exception& x) {
                                      journal.ecrire(nom, ":", x.what());
                                  } catch (...) {
                                      journal.ecrire(nom, ": exception inconnue");
                                  }
                              }
                              if (ensuite) ensuite();
                          });
}

// Runs `action` once, `apres` from now, in a timer task of its own. The timer
// is never withdrawn: the action checks, when it runs, whether it still applies.
inline void apres(const boost::asio::any_io_executor& ex, std::chrono::nanoseconds delai,
                  std::function<void()> action) {
    auto minuterie = std::make_shared<boost::asio::steady_timer>(ex, delai);
    minuterie->async_wait([minuterie, action = std::move(action)](boost::system::error_code ec) {
        if (!ec) action();
    });
}

}  // namespace tabloire::plateforme
