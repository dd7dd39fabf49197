#pragma once
// The steps the routes that act share: who may ask, and the body read
// through its limit and decoded.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "plateforme/http/http.hpp"
#include "plateforme/json/lecture.hpp"

namespace tabloire::plateforme {

// Bytes of a body of the screen's commands (POST /musique, POST /touche).
inline constexpr std::size_t limiteCommandeEcran = 4096;

// The screen's commands: 403 "réservé à l'écran" to a peer off the loopback,
// then 415 "application/json attendu" without a JSON body. True when the
// request was refused (and answered).
boost::asio::awaitable<bool> refuserHorsEcran(Echange& e);

// Why a body read through `limite` does not decode into `cible`: the
// decoder's reason, or the limit's when the value did not end within it.
template <class T>
std::optional<std::string> decoderCorps(const CorpsLu& corps, std::size_t limite, T& cible) {
    if (corps.erreur) return corps.erreur->texte();
    auto erreur = json::decoder(corps.octets, cible);
    if (!erreur) return std::nullopt;
    if (erreur->finPrematuree && corps.depasse)
        return "corps de la requête de plus de " + std::to_string(limite) + " octets";
    return erreur->message;
}

// Reads the body through `limite` and decodes it into `cible`. When it does
// not decode, answers 400 with `prefixe` and the reason, and gives false.
template <class T>
boost::asio::awaitable<bool> lireDemande(Echange& e, std::size_t limite, std::string_view prefixe, T& cible) {
    auto corps = co_await e.lireCorps(limite);
    auto erreur = decoderCorps(corps, limite, cible);
    if (!erreur) co_return true;
    co_await e.repondreTexte(400, std::string(prefixe) + *erreur);
    co_return false;
}

}  // namespace tabloire::plateforme
