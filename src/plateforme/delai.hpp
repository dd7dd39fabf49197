#pragma once
// "This operation or this timer": an operation on a socket raced against a
// deadline, the loser cancelled.
//
//     auto lu = co_await avantEcheance(minuterie, echeance,
//                                      socket.async_read_some(tampon, asio::deferred));
//     if (lu.delaiDepasse) …

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tabloire::plateforme {

struct Course {
    bool delaiDepasse = false;          // the deadline came first and cancelled the operation
    boost::system::error_code erreur;  // the operation's own (operation_aborted when cancelled)
    std::size_t octets = 0;             // bytes moved, even by a cancelled operation
};

// `operation`: a deferred operation that completes with an error code and a
// byte count (a read, a write). The timer is the caller's, so that a loop
// reuses one; its expiry is set here.
template <class Operation>
boost::asio::awaitable<Course> avantEcheance(boost::asio::steady_timer& minuterie,
                                             std::chrono::steady_clock::time_point echeance, Operation operation) {
    minuterie.expires_at(echeance);
    auto [ordre, erreur, octets, finMinuterie] =
        co_await boost::asio::experimental::make_parallel_group(std::move(operation),
                                                                minuterie.async_wait(boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)finMinuterie;
    co_return Course{ordre[0] == 1, erreur, octets};
}

}  // namespace tabloire::plateforme
