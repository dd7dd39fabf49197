/*
 * Sends one blocking request through a pooled curl handle and turns the outcome into a
 * `ReponseSortante` or an `Erreur`. `poster` and `obtenir` both go through `executer`, which
 * borrows a handle, sets its options afresh and lets curl call `recevoir` and `entete` while the
 * transfer runs. Those two callbacks share a `Collecte` on the stack of `executer`, which it reads
 * once the transfer has ended. An HTTP error status such as 404 is still a result, not an
 * `Erreur`.
 */
#include "plateforme/client/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

namespace tabloire::plateforme {

namespace {

// curl_global_init is not thread-safe: done once, before any handle; and only
// at the first request, so that an idle server does not pay for the TLS
// libraries it has not used yet.
struct InitialisationCurl {
    InitialisationCurl() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// A static local is built once even when several threads arrive together: the others wait for it
// to finish.
void initialiserCurl() { static InitialisationCurl une; }

// What the two callbacks gather for one request. `corps` points into the response being built,
// which must outlive the transfer.
struct Collecte {
    std::string* corps;
    std::size_t limite;
    bool coupe = false;
    std::string ligneStatut;
};

std::size_t recevoir(char* donnees, std::size_t taille, std::size_t n, void* p) {
    auto& c = *static_cast<Collecte*>(p);
    std::size_t total = taille * n;
    // Room left under the limit, with no unsigned wrap-around. With a limit of 10 and 8 bytes
    // held, a block of 5 has room for 2: those are kept and the body is marked as cut. A body of
    // exactly 10 is not cut.
    std::size_t place = c.limite - std::min(c.limite, c.corps->size());
    if (total > place) {
        c.corps->append(donnees, place);
        c.coupe = true;
        return 0;  // stops the transfer: the rest is not read
    }
    c.corps->append(donnees, total);
    return total;
}

std::size_t entete(char* donnees, std::size_t taille, std::size_t n, void* p) {
    auto& c = *static_cast<Collecte*>(p);
    // curl does not end the line with a NUL, so its length must come from the sizes.
    std::string_view ligne(donnees, taille * n);
    // The last status line wins (after a "100 Continue" or a redirect).
    if (ligne.starts_with("HTTP/")) c.ligneStatut = std::string(ligne);
    // Any other count would make curl abort the transfer.
    return taille * n;
}

std::string raisonDe(const std::string& ligneStatut) {
    // "HTTP/1.1 401 Unauthorized\r\n" → "Unauthorized"
    auto premier = ligneStatut.find(' ');
    // No reason phrase gives an empty string, as with "HTTP/2 200", and the caller then falls back
    // on `texteDeStatut`.
    if (premier == std::string::npos) return {};
    auto second = ligneStatut.find(' ', premier + 1);
    if (second == std::string::npos) return {};
    std::string r = ligneStatut.substr(second + 1);
    while (!r.empty() && (r.back() == '\r' || r.back() == '\n' || r.back() == ' ')) r.pop_back();
    return r;
}

}  // namespace

std::string texteDeStatut(long statut) {
    static const std::pair<long, const char*> raisons[] = {
        {200, "OK"},          {201, "Created"},        {202, "Accepted"},           {204, "No Content"},
        {301, "Moved Permanently"}, {302, "Found"},    {304, "Not Modified"},       {400, "Bad Request"},
        {401, "Unauthorized"}, {403, "Forbidden"},     {404, "Not Found"},          {405, "Method Not Allowed"},
        {408, "Request Timeout"}, {409, "Conflict"},   {413, "Request Entity Too Large"},
        {415, "Unsupported Media Type"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
        {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    for (auto [code, raison] : raisons) {
        if (code == statut) return fmt::format("{} {}", statut, raison);
    }
    // A code outside the table gives the bare number: 418 gives "418".
    return std::to_string(statut);
}

struct ClientHTTP::Poignee {
    CURL* curl = curl_easy_init();
    ~Poignee() {
        if (curl) curl_easy_cleanup(curl);
    }
};

// An idle handle taken for one request, given back on every path.
struct ClientHTTP::Pret {
    ClientHTTP& client;
    std::unique_ptr<Poignee> p;
    explicit Pret(ClientHTTP& c) : client(c) {
        initialiserCurl();
        std::lock_guard verrou(client.mu_);
        if (!client.libres_.empty()) {
            // The handle given back last goes out first, as its connections are the likeliest to
            // be still open.
            p = std::move(client.libres_.back());
            client.libres_.pop_back();
        }
        if (!p) p = std::make_unique<Poignee>();
    }
    ~Pret() {
        // A handle curl could not create is dropped here rather than pooled, so a later request
        // tries again with a new one.
        if (!p || !p->curl) return;
        std::lock_guard verrou(client.mu_);
        client.libres_.push_back(std::move(p));
    }
};

ClientHTTP::ClientHTTP(std::chrono::milliseconds delaiTotal) : delai_(delaiTotal) {}
// Defined here, where `Poignee` is complete: the vector of `unique_ptr` needs its destructor,
// which the header only declares.
ClientHTTP::~ClientHTTP() = default;

Resultat<ReponseSortante> ClientHTTP::poster(const std::string& url, const std::string& corps,
                                             const std::vector<std::pair<std::string, std::string>>& entetes,
                                             std::size_t limiteCorps) {
    return executer("POST", url, &corps, entetes, limiteCorps);
}

Resultat<ReponseSortante> ClientHTTP::obtenir(const std::string& url, std::size_t limiteCorps) {
    return executer("GET", url, nullptr, {}, limiteCorps);
}

Resultat<ReponseSortante> ClientHTTP::executer(const char* methode, const std::string& url, const std::string* corps,
                                               const std::vector<std::pair<std::string, std::string>>& entetes,
                                               std::size_t limite) {
    // Declared before the other locals, so it is destroyed last: the handle returns to the pool
    // only after the header list is freed.
    Pret pret(*this);
    CURL* c = pret.p->curl;
    if (!c) return Erreur(fmt::format("{} {} : client HTTP indisponible", methode, url));
    // Clears the options of the previous request, whose pointers led to locals now gone, but keeps
    // the open connections.
    curl_easy_reset(c);
    ReponseSortante r;
    Collecte collecte{&r.corps, limite, false, {}};
    char tamponErreur[CURL_ERROR_SIZE] = "";
    struct curl_slist* liste = nullptr;
    for (const auto& [nom, valeur] : entetes) liste = curl_slist_append(liste, (nom + ": " + valeur).c_str());
    // No header of curl's own that the peer did not ask for: an empty value
    // drops curl's default "Accept: */*", and "Expect: 100-continue" on bodies
    // over 1 KiB. curl sends no User-Agent unless told.
    liste = curl_slist_append(liste, "Accept:");
    liste = curl_slist_append(liste, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> gardeListe(liste, curl_slist_free_all);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its time-outs, which would not suit a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(delai_.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, tamponErreur);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, liste);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, recevoir);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &collecte);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, entete);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &collecte);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (corps) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // curl does not copy this body, so it must stay alive until the transfer ends. The
        // explicit size below lets it contain NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, corps->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(corps->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    CURLcode code = curl_easy_perform(c);
    // `recevoir` stopping at the limit shows up as a write error: that one is a success with a
    // shortened body.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && collecte.coupe)) {
        // curl may leave the buffer empty; the general text for the code then stands in.
        std::string detail = tamponErreur[0] ? tamponErreur : curl_easy_strerror(code);
        return Erreur(fmt::format("{} {} : {}", methode, url, detail));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.statut);
    std::string raison = raisonDe(collecte.ligneStatut);
    r.texteStatut = raison.empty() ? texteDeStatut(r.statut) : fmt::format("{} {}", r.statut, raison);
    r.coupe = collecte.coupe;
    return r;
}

}  // namespace tabloire::plateforme
