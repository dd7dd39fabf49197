/*
 * Builds throwaway X.509 certificates and EC keys with OpenSSL and writes them as PEM files into a
 * folder given by the caller. `certificat` fills in one certificate, signs it with its own key or
 * with a signer's reread from disk, then saves it and returns the paths and the SHA-256
 * fingerprint. The helpers above it wrap OpenSSL objects in owning pointers, and the failures they
 * check become a `std::runtime_error`. A signer's files must still exist when it signs, so its
 * `DossierTemporaire` has to outlive that call.
 */
#include "certificats.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "machines/protocole/flux.hpp"

namespace essai {

namespace fs = std::filesystem;

namespace {

// One deleter for four C types: the overload is picked by the pointer type. `unique_ptr` calls it
// only for a non-null pointer, so `fclose` never receives null after a failed `fopen`.
struct Liberer {
    void operator()(X509* x) const { X509_free(x); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
    void operator()(std::FILE* f) const { std::fclose(f); }
};

[[noreturn]] void echec(const std::string& quoi) { throw std::runtime_error("certificat d'essai : " + quoi); }

std::unique_ptr<EVP_PKEY, Liberer> lireCle(const fs::path& chemin) {
    std::unique_ptr<std::FILE, Liberer> f(std::fopen(chemin.c_str(), "re"));
    if (!f) echec("lecture de " + chemin.string());
    std::unique_ptr<EVP_PKEY, Liberer> k(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
    if (!k) echec("clé " + chemin.string());
    return k;
}

std::unique_ptr<X509, Liberer> lireCertificat(const fs::path& chemin) {
    std::unique_ptr<std::FILE, Liberer> f(std::fopen(chemin.c_str(), "re"));
    if (!f) echec("lecture de " + chemin.string());
    std::unique_ptr<X509, Liberer> x(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    if (!x) echec("certificat " + chemin.string());
    return x;
}

// The context names issuer and subject because some values are computed from them: "hash" is
// derived from the subject's public key, which must therefore be set first. `X509_add_ext` adds a
// copy, so `e` is still freed here.
void ajouter(X509* x, X509* emetteur, int nid, const std::string& valeur) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, emetteur, x, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Liberer> e(X509V3_EXT_conf_nid(nullptr, &ctx, nid, valeur.c_str()));
    if (!e || X509_add_ext(x, e.get(), -1) != 1) echec("extension " + valeur);
}

}  // namespace

DossierTemporaire::DossierTemporaire() {
    // The process id separates test binaries running at once, and the atomic counter separates
    // folders within one process.
    static std::atomic<int> numero{0};
    chemin_ = fs::temp_directory_path() / fmt::format("tabloire-tls-{}-{}", ::getpid(), numero++);
    fs::create_directories(chemin_);
}

DossierTemporaire::~DossierTemporaire() {
    std::error_code ignore;
    // The `error_code` overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(chemin_, ignore);
}

Certificat certificat(const fs::path& dossier, const std::string& nom, const OptionsCertificat& o, const Certificat* signataire) {
    std::unique_ptr<EVP_PKEY, Liberer> cle(EVP_EC_gen("P-256"));
    if (!cle) echec("génération de clé");
    std::unique_ptr<X509, Liberer> x(X509_new());
    // X.509 versions count from zero, so 2 means v3, the version that allows extensions.
    X509_set_version(x.get(), 2);
    std::uint64_t serie = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serie), sizeof serie);
    // The shift clears the top bit, so the number fits in eight DER bytes without a leading zero
    // byte.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serie >> 1);
    // Both bounds are offsets in seconds from now: the defaults give -3600 and 86400. A negative
    // `fin` yields an already expired certificate.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(o.debut.count()));
    X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(o.fin.count()));
    X509_set_pubkey(x.get(), cle.get());
    X509_NAME* sujet = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(sujet, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(nom.c_str()), -1, -1, 0);

    std::unique_ptr<X509, Liberer> emetteur;
    std::unique_ptr<EVP_PKEY, Liberer> cleEmetteur;
    if (signataire) {
        emetteur = lireCertificat(signataire->certificat);
        cleEmetteur = lireCle(signataire->cle);
        X509_set_issuer_name(x.get(), X509_get_subject_name(emetteur.get()));
    } else {
        X509_set_issuer_name(x.get(), sujet);
    }
    // A self-signed certificate is its own issuer in the extension context.
    X509* qui = emetteur ? emetteur.get() : x.get();
    std::string noms;
    for (const auto& n : o.noms) noms += (noms.empty() ? "DNS:" : ",DNS:") + n;
    for (const auto& a : o.adresses) noms += (noms.empty() ? "IP:" : ",IP:") + a;
    if (!noms.empty()) ajouter(x.get(), qui, NID_subject_alt_name, noms);
    ajouter(x.get(), qui, NID_basic_constraints, o.autorite ? "critical,CA:TRUE" : "CA:FALSE");
    if (o.autorite) ajouter(x.get(), qui, NID_key_usage, "critical,keyCertSign,cRLSign");
    ajouter(x.get(), qui, NID_subject_key_identifier, "hash");
    // The signature covers the names, dates, key and extensions, so nothing may change after this
    // step.
    if (X509_sign(x.get(), cleEmetteur ? cleEmetteur.get() : cle.get(), EVP_sha256()) == 0) echec("signature");

    Certificat c;
    c.certificat = dossier / (nom + ".pem");
    c.cle = dossier / (nom + ".cle.pem");
    {
        std::unique_ptr<std::FILE, Liberer> f(std::fopen(c.certificat.c_str(), "we"));
        if (!f || PEM_write_X509(f.get(), x.get()) != 1) echec("écriture de " + c.certificat.string());
    }
    {
        std::unique_ptr<std::FILE, Liberer> f(std::fopen(c.cle.c_str(), "we"));
        if (!f || PEM_write_PrivateKey(f.get(), cle.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            echec("écriture de " + c.cle.string());
    }
    tabloire::protocole::Empreinte e{};
    unsigned int n = 0;
    X509_digest(x.get(), EVP_sha256(), e.data(), &n);
    c.empreinte = tabloire::protocole::texteEmpreinte(e);
    return c;
}

}  // namespace essai
