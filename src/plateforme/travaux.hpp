#pragma once
// Blocking work (libcurl calls, waiting on the weather lock, a view that asks
// them) runs on a bounded pool of worker threads, never on the I/O threads:
//
//     auto vue = co_await travaux.executer([&] { return serveur.vue(); });
//
// The coroutine leaves the I/O thread for the duration of the call and resumes
// on its own executor when the call returns, with its result or its exception.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tabloire::plateforme {

class Travaux {
public:
    explicit Travaux(std::size_t fils) : pool_(fils) {}
    ~Travaux() { arreter(); }
    Travaux(const Travaux&) = delete;
    Travaux& operator=(const Travaux&) = delete;

    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> executer(F f) {
        // The call runs as a task of the pool; co_spawn hands its result (or
        // its exception) back on the caller's executor and keeps the caller's
        // context alive meanwhile.
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            co_await boost::asio::co_spawn(pool_, surLePool(std::move(f)), boost::asio::use_awaitable);
        } else {
            auto resultat = co_await boost::asio::co_spawn(pool_, surLePool(std::move(f)), boost::asio::use_awaitable);
            co_return resultat;
        }
    }

    // Where the calls run.
    boost::asio::thread_pool::executor_type executeur() { return pool_.get_executor(); }

    // Lets the running calls finish, runs no new one.
    void arreter() {
        pool_.stop();
        pool_.join();
    }

private:
    template <class F>
    static boost::asio::awaitable<std::invoke_result_t<F>> surLePool(F f) {
        co_return f();
    }

    boost::asio::thread_pool pool_;
};

}  // namespace tabloire::plateforme
