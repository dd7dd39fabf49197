#include "plateforme/client/client.hpp"

#include <cerrno>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include "plateforme/texte.hpp"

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

// Called by libcurl about once a second and at each step of a transfer: a
// non-zero answer aborts it.
int suivre(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(p)->load() ? 1 : 0;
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

// The host and port an address names, read by curl's own parser so that they
// are the ones curl connects to: the default port of the scheme when none is
// written, an IPv6 address in brackets.
struct Adresse {
    std::string hote;
    std::string port;
    std::string pair() const { return hote + ":" + port; }
};

std::string partieURL(CURLU* u, CURLUPart quoi, unsigned int options) {
    char* v = nullptr;
    if (curl_url_get(u, quoi, &v, options) != CURLUE_OK || !v) return {};
    std::string t(v);
    curl_free(v);
    return t;
}

std::optional<Adresse> adresseDe(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    // GUESS_SCHEME: an address without a scheme is read as curl reads it, http.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) return std::nullopt;
    Adresse a{partieURL(u.get(), CURLUPART_HOST, 0), partieURL(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    if (a.hote.empty()) return std::nullopt;
    return a;
}

// A name under .invalid never resolves (RFC 6761, which asks resolvers to
// refuse it at once): it is refused before any lookup, so that a placeholder
// address fails the same way with or without a network.
bool nomReserve(const std::string& hote) {
    std::string h = minuscules(hote);
    if (!h.empty() && h.back() == '.') h.pop_back();
    return h == "invalid" || h.ends_with(".invalid");
}

// "3 s", "0,5 s", "1,25 s".
std::string texteDeDelai(std::chrono::milliseconds d) {
    auto ms = d.count() < 0 ? 0 : d.count();
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    std::string decimales = fmt::format("{:03}", ms % 1000);
    while (decimales.back() == '0') decimales.pop_back();
    return fmt::format("{},{} s", ms / 1000, decimales);
}

// Why a certificate was refused, from OpenSSL's verdict on it.
std::string raisonDuCertificat(long verification, const std::string& hote) {
    switch (verification) {
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return "auto-signé";
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return "signé par une autorité inconnue";
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return "émetteur inconnu";
        case X509_V_ERR_CERT_HAS_EXPIRED: return "expiré";
        case X509_V_ERR_CERT_NOT_YET_VALID: return "pas encore valable";
        case X509_V_ERR_CERT_REVOKED: return "révoqué";
        // X509_V_OK: the chain was good, curl's own check of the name failed.
        case X509_V_OK:
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return "il n'est pas au nom de " + hote;
        default: return "invérifiable";
    }
}

}  // namespace

std::string texteDeTransport(const EchecTransport& e) {
    auto adresse = adresseDe(e.url);
    std::string pair = adresse ? adresse->pair() : e.url;
    std::string hote = adresse ? adresse->hote : e.url;
    switch (e.code) {
        case CURLE_COULDNT_CONNECT:
            if (e.errnoSysteme == ECONNREFUSED) return "connexion refusée par " + pair;
            if (e.errnoSysteme == EHOSTUNREACH || e.errnoSysteme == ENETUNREACH) return pair + " injoignable : aucune route";
            return "connexion impossible à " + pair;
        case CURLE_OPERATION_TIMEDOUT: return "pas de réponse en " + texteDeDelai(e.delai);
        case CURLE_ABORTED_BY_CALLBACK: return "échange interrompu : le serveur s'arrête";
        case CURLE_COULDNT_RESOLVE_HOST: return "nom inconnu : " + hote;
        case CURLE_PEER_FAILED_VERIFICATION: return "certificat refusé : " + raisonDuCertificat(e.verification, hote);
        case CURLE_SSL_ISSUER_ERROR: return "certificat refusé : émetteur inattendu";
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return "certificat refusé : clé publique inattendue";
        case CURLE_SSL_INVALIDCERTSTATUS: return "certificat refusé : révocation invérifiable";
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE: return "certificat refusé : autorités de confiance illisibles sur cette machine";
        case CURLE_SSL_CONNECT_ERROR: return "échec de la négociation TLS avec " + pair;
        case CURLE_GOT_NOTHING: return pair + " a fermé la connexion sans répondre";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: return "connexion coupée par " + pair;
        case CURLE_WEIRD_SERVER_REPLY: return "réponse illisible de " + pair;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT: return "adresse invalide : " + e.url;
        default: return "échec de l'échange avec " + pair;
    }
}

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
                                             std::size_t limiteCorps, std::optional<std::chrono::milliseconds> delai) {
    return executer("POST", url, &corps, entetes, limiteCorps, delai.value_or(delai_));
}

Resultat<ReponseSortante> ClientHTTP::obtenir(const std::string& url, std::size_t limiteCorps,
                                              std::optional<std::chrono::milliseconds> delai) {
    return executer("GET", url, nullptr, {}, limiteCorps, delai.value_or(delai_));
}

Resultat<ReponseSortante> ClientHTTP::executer(const char* methode, const std::string& url, const std::string* corps,
                                               const std::vector<std::pair<std::string, std::string>>& entetes,
                                               std::size_t limite, std::chrono::milliseconds delai) {
    if (auto a = adresseDe(url); a && nomReserve(a->hote)) {
        EchecTransport e{CURLE_COULDNT_RESOLVE_HOST, 0, 0, url, delai};
        return Erreur(texteDeTransport(e)).avecDetail(fmt::format("{} {} : nom réservé, jamais résolu (RFC 6761)", methode, url));
    }
    // Stopped: no handle is set up for a request that would not leave.
    if (interrompu_) return Erreur(texteDeTransport(EchecTransport{CURLE_ABORTED_BY_CALLBACK, 0, 0, url, delai}));
    Pret pret(*this);
    CURL* c = pret.p->curl;
    if (!c) return Erreur(fmt::format("{} {} : client HTTP indisponible", methode, url));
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
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(delai.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, tamponErreur);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, liste);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, recevoir);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &collecte);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, entete);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &collecte);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, suivre);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &interrompu_);
    if (corps) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, corps->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(corps->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && collecte.coupe)) {
        EchecTransport e{code, 0, 0, url, delai};
        // Read for the failures they explain only: the handle's other values
        // may be an earlier request's.
        if (code == CURLE_COULDNT_CONNECT) curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &e.errnoSysteme);
        if (code == CURLE_PEER_FAILED_VERIFICATION) curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &e.verification);
        std::string mots = tamponErreur[0] ? tamponErreur : curl_easy_strerror(code);
        return Erreur(texteDeTransport(e)).avecDetail(fmt::format("{} {} : {}", methode, url, mots));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.statut);
    std::string raison = raisonDe(collecte.ligneStatut);
    r.texteStatut = raison.empty() ? texteDeStatut(r.statut) : fmt::format("{} {}", r.statut, raison);
    r.coupe = collecte.coupe;
    return r;
}

}  // namespace tabloire::plateforme
