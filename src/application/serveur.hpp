#pragma once
// The server object every handler works on: filled once at start-up, only
// read afterwards.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "etat/etat.hpp"
#include "ecran/flux.hpp"
#include "plateforme/horloge.hpp"
#include "machines/machines.hpp"
#include "meteo/meteo.hpp"
#include "musique/musique.hpp"
#include "systeme/systeme.hpp"
#include "plateforme/http/http.hpp"
#include "plateforme/journal.hpp"
#include "plateforme/travaux.hpp"
#include "ecran/vue.hpp"

namespace tabloire {

// The server's own timings; shortened by the tests.
struct DureesServeur {
    std::chrono::nanoseconds battementFlux = std::chrono::seconds(20);  // keep-alive of a quiet stream
    std::chrono::nanoseconds reveilMusique = std::chrono::milliseconds(250);  // wake-up after a music command
};

struct Horloges {
    HorlogeMonotone monotone = horlogeMonotoneSysteme();  // ages
    HorlogeMurale murale = horlogeMuraleSysteme();        // the time of day the view shows
};

struct serveur {
    serveur(plateforme::Journal& journal, plateforme::Travaux& travaux, Horloges horloges = {});

    Depot depot;
    std::unique_ptr<ClientMA> musique;  // always set; replaced before serving by start-up and tests
    std::unique_ptr<ClientMeteo> meteo;  // set by start-up; the tests give theirs or none
    Diffuseur diffuseur;
    std::unique_ptr<Sondeur> systeme;  // set by start-up; without it the figures are unknown
    std::string version;
    std::int64_t decalage = 0;  // visualiser offset, milliseconds
    std::unique_ptr<machines::Registre> machines;  // absent without a machine port

    plateforme::Journal& journal;
    plateforme::Travaux& travaux;  // blocking work of the views, off the I/O threads
    // The music commands have threads of their own: views waiting on the
    // weather lock or a stalled music server never hold a command back.
    std::unique_ptr<plateforme::Travaux> commandes = std::make_unique<plateforme::Travaux>(2);
    HorlogeMurale horloge;
    DureesServeur durees;
    std::string jetonEtat;  // when not empty, POST /etat asks for it as a bearer token

    // Lets the running blocking calls finish, before the I/O context goes.
    void arreter() { commandes->arreter(); }

    // A fresh view from every source. Blocking: call it on the worker pool.
    Vue vue() const;

    std::shared_ptr<const plateforme::TableDesRoutes> routes();

    // Handlers.
    boost::asio::awaitable<void> recevoirEtat(plateforme::Echange& e);
    boost::asio::awaitable<void> appuyerTouche(plateforme::Echange& e);
    boost::asio::awaitable<void> commanderMusique(plateforme::Echange& e);
    boost::asio::awaitable<void> servirIcone(plateforme::Echange& e);
    boost::asio::awaitable<void> servirVue(plateforme::Echange& e);
    boost::asio::awaitable<void> ServirFlux(plateforme::Echange& e);
    boost::asio::awaitable<void> servirSante(plateforme::Echange& e);
};

}  // namespace tabloire
