#pragma once
// Views asked for together are assembled once. A view costs a request to the
// music server and a read of every other source, so a burst of page loads
// (several browsers, a reload storm) would otherwise multiply that load.
//
// A request never takes an assembly that was already running when it came:
// that one may have read the sources before the change the request was woken
// for, and the page would miss it with no further event to come. It joins the
// next assembly instead, which starts when the running one ends: at most one
// runs and one gathers its requests. The requests wait without holding a
// thread; the assembly runs on the worker pool.

#include <cstddef>
#include <cstdint>
#include <string>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/awaitable.hpp>

#include "ecran/vue.hpp"
#include "plateforme/travaux.hpp"

namespace tabloire {

class VueCommune {
public:
    using Assembleur = std::function<Vue()>;
    // What is made of every view on the same worker thread before the
    // requests get it (the screen's page, which most views are for).
    using Suite = std::function<void(const std::shared_ptr<const Vue>&)>;
    VueCommune(Assembleur assembleur, plateforme::Travaux& travaux, Suite suite = {})
        : assembleur_(std::move(assembleur)), suite_(std::move(suite)), travaux_(travaux) {}

    // A view whose assembly began after this call did; when the assembly
    // failed, a std::runtime_error with its exception's text.
    boost::asio::awaitable<std::shared_ptr<const Vue>> fraiche();

    // Assemblies so far, and the calls waiting for the next one (for the tests).
    std::uint64_t assemblages() const;
    std::size_t enAttente() const;

private:
    struct Resultat {
        std::shared_ptr<const Vue> vue;  // null when the assembly failed
        // The failure's text: each request throws its own copy, since an
        // exception object is no thing for several threads to share.
        std::string echec;
        // The channel it came through: the request drops it, on its own
        // thread, rather than the worker that sent it.
        std::shared_ptr<void> canal;
    };
    // One result for one request: a thread-safe channel holding one
    // message, so that the result may come before the request waits for it.
    using Attente = std::shared_ptr<
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Resultat)>>;

    void inscrire(Attente attente);
    void assembler();  // on the pool: the running round, then the next one if any

    const Assembleur assembleur_;
    const Suite suite_;
    plateforme::Travaux& travaux_;
    mutable std::mutex mu_;
    bool enCours_ = false;
    std::vector<Attente> courantes_;  // the running assembly's
    std::vector<Attente> suivantes_;  // the next one's
    std::uint64_t assemblages_ = 0;
};

}  // namespace tabloire
