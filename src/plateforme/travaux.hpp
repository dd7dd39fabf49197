#pragma once
// Blocking work (libcurl calls, waiting on the weather lock, a view that asks
// them) runs on a bounded pool of worker threads, never on the I/O threads:
//
//     auto vue = co_await travaux.executer([&] { return serveur.vue(); });
//
// The coroutine leaves the I/O thread for the duration of the call and resumes
// on its own executor when the call returns, with its result or its exception.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace plateforme {

class Travaux {
public:
    explicit Travaux(std::size_t fils) : pool_(fils) {}
    ~Travaux() { arreter(); }
    Travaux(const Travaux&) = delete;
    Travaux& operator=(const Travaux&) = delete;

    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> executer(F f) {
        using R = std::invoke_result_t<F>;
        using Boite = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
        auto ex = co_await boost::asio::this_coro::executor;
        Boite boite = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                           void(std::exception_ptr, Boite)>(
            [this, ex](auto handler, F fonction) {
                auto garde = boost::asio::make_work_guard(ex);
                boost::asio::post(pool_, [handler = std::move(handler), fonction = std::move(fonction),
                                          garde = std::move(garde)]() mutable {
                    std::exception_ptr erreur;
                    Boite resultat;
                    try {
                        if constexpr (std::is_void_v<R>) {
                            fonction();
                        } else {
                            resultat.emplace(fonction());
                        }
                    } catch (...) {
                        erreur = std::current_exception();
                    }
                    auto retour = boost::asio::get_associated_executor(handler, garde.get_executor());
                    boost::asio::post(retour, [handler = std::move(handler), erreur,
                                               resultat = std::move(resultat)]() mutable {
                        handler(erreur, std::move(resultat));
                    });
                });
            },
            boost::asio::use_awaitable, std::move(f));
        if constexpr (!std::is_void_v<R>) co_return std::move(*boite);
    }

    // Lets the running calls finish, runs no new one.
    void arreter() {
        pool_.stop();
        pool_.join();
    }

private:
    boost::asio::thread_pool pool_;
};

}  // namespace plateforme
