/*
 * Restricts a request to local callers sending JSON, checking the origin before the media type.
 * True means that a 403 or 415 has been sent and the caller must stop there.
 */
#include "plateforme/http/demande.hpp"

#include "plateforme/http/locale.hpp"
#include "plateforme/http/media.hpp"

namespace tabloire::plateforme {

boost::asio::awaitable<bool> refuserHorsEcran(Echange& e) {
    if (!estLocale(e)) {
        co_await e.repondreTexte(403, "réservé à l'écran");
        co_return true;
    }
    auto media = typeDeMedia(e.entete("Content-Type"));
    if (!media || *media != "application/json") {
        co_await e.repondreTexte(415, "application/json attendu");
        co_return true;
    }
    co_return false;
}

}  // namespace tabloire::plateforme
