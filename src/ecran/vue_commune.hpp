#pragma once
// Views asked for together are assembled once. A view costs a request to the
// music server and a read of every other source, so a burst of page loads
// (several browsers, a reload storm) would otherwise multiply that load.
//
// A page asks for a view because it was told of a change, and the view must
// hold that change. So a request takes the assembly already running only when
// no change has been announced since it started (the count of announced
// changes, `annonces`, has not moved); otherwise it joins the next assembly,
// which starts when the running one ends. At most one runs and one gathers
// its requests. The requests wait without holding a thread; the assembly runs
// on the worker pool.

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
    // What is made of a view on the same worker thread before the requests
    // get it, when one of them asks (the screen's page, for GET /).
    using Suite = std::function<void(const std::shared_ptr<const Vue>&)>;
    // The changes announced so far; without it, a request never takes the
    // running assembly.
    using Annonces = std::function<std::uint64_t()>;
    VueCommune(Assembleur assembleur, plateforme::Travaux& travaux, Suite suite = {}, Annonces annonces = {})
        : assembleur_(std::move(assembleur)),
          suite_(std::move(suite)),
          annonces_(std::move(annonces)),
          travaux_(travaux) {}

    // A view that holds every change announced before this call; when the assembly
    // failed, a std::runtime_error with its exception's text.
    boost::asio::awaitable<std::shared_ptr<const Vue>> fraiche(bool avecSuite = false);

    // Assemblies so far, the calls waiting for the running one and those
    // waiting for the next one (for the tests).
    std::uint64_t assemblages() const;
    std::size_t avecLaCourante() const;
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

    void inscrire(Attente attente, bool avecSuite);
    void assembler();  // on the pool: the running round, then the next one if any

    const Assembleur assembleur_;
    const Suite suite_;
    const Annonces annonces_;
    plateforme::Travaux& travaux_;
    mutable std::mutex mu_;
    bool enCours_ = false;
    bool demarre_ = false;        // the running assembly has begun reading its sources
    std::uint64_t annoncesAuDepart_ = 0;  // the changes announced when it began
    bool suiteCourante_ = false;  // a request of the running assembly asked for the suite
    bool suiteSuivante_ = false;  // one of the next one's did
    std::vector<Attente> courantes_;  // the running assembly's
    std::vector<Attente> suivantes_;  // the next one's
    std::uint64_t assemblages_ = 0;
};

}  // namespace tabloire
