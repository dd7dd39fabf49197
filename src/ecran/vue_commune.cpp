/*
 * Requests wait in one of two lists kept under the mutex: the round being assembled, or the one
 * after it. `inscrire` picks the list and posts an assembly when none is in progress. `assembler`
 * builds the view with the mutex released, then moves the next round up and posts itself again if
 * anyone waits there. Each request gets the view, or the failure's text, through its own channel.
 */
#include "ecran/vue_commune.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "plateforme/erreur.hpp"

namespace tabloire {

namespace asio = boost::asio;

asio::awaitable<std::shared_ptr<const Vue>> VueCommune::fraiche(bool avecSuite) {
    auto ex = co_await asio::this_coro::executor;
    auto attente = std::make_shared<Attente::element_type>(ex, 1);
    inscrire(attente, avecSuite);
    Resultat r = co_await attente->async_receive(asio::use_awaitable);
    if (!r.vue) throw std::runtime_error(r.echec);
    co_return std::move(r.vue);
}

void VueCommune::inscrire(Attente attente, bool avecSuite) {
    std::lock_guard verrou(mu_);
    if (enCours_) {
        // Not begun yet, or begun after every change announced so far: it
        // holds them all.
        const bool aJour = !demarre_ || (annonces_ && annonces_() == annoncesAuDepart_);
        (aJour ? courantes_ : suivantes_).push_back(std::move(attente));
        (aJour ? suiteCourante_ : suiteSuivante_) |= avecSuite;
        return;
    }
    enCours_ = true;
    suiteCourante_ = avecSuite;
    courantes_.push_back(std::move(attente));
    asio::post(travaux_.executeur(), [this] { assembler(); });
}

void VueCommune::assembler() {
    {
        std::lock_guard verrou(mu_);
        ++assemblages_;
        demarre_ = true;
        // Read before the sources are: a change announced during the assembly moves the count, say
        // from 7 to 8, and requests from then on join the next round.
        if (annonces_) annoncesAuDepart_ = annonces_();
    }
    Resultat r;
    try {
        r.vue = std::make_shared<const Vue>(assembleur_());
        bool suite = false;
        {
            std::lock_guard verrou(mu_);
            suite = suiteCourante_;
        }
        if (suite && suite_) suite_(r.vue);
    } catch (const std::exception& x) {
        r.echec = plateforme::texteException(x);
    } catch (...) {
        r.echec = "exception inconnue";
    }
    std::vector<Attente> servies;
    {
        std::lock_guard verrou(mu_);
        // The inner exchange empties `suivantes_` into `courantes_`, whose old content goes to
        // `servies`: with 3 served and 2 waiting, the lists end at 3, 2 and 0.
        servies = std::exchange(courantes_, std::exchange(suivantes_, {}));
        suiteCourante_ = std::exchange(suiteSuivante_, false);
        demarre_ = false;
        if (courantes_.empty()) {
            enCours_ = false;
        } else {
            // `enCours_` stays true here, so `inscrire` posts no second assembly beside this one.
            asio::post(travaux_.executeur(), [this] { assembler(); });
        }
    }
    // Each request resumes on its own executor; room for one message is kept
    // in each channel, so the sending never fails.
    for (auto& a : servies) {
        Resultat pour = r;
        // Taken before the move below empties `a`.
        auto* canal = a.get();
        pour.canal = std::move(a);
        canal->try_send(boost::system::error_code(), std::move(pour));
    }
}

std::size_t VueCommune::avecLaCourante() const {
    std::lock_guard verrou(mu_);
    return courantes_.size();
}

std::size_t VueCommune::enAttente() const {
    std::lock_guard verrou(mu_);
    return suivantes_.size();
}

std::uint64_t VueCommune::assemblages() const {
    std::lock_guard verrou(mu_);
    return assemblages_;
}

}  // namespace tabloire
