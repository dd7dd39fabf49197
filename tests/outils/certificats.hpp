#pragma once
// Certificates for the TLS tests, made by the tests themselves with OpenSSL
// in a temporary folder: no private key is ever committed.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace essai {

// A folder of its own under the system's temporary folder, removed with it.
class DossierTemporaire {
public:
    DossierTemporaire();
    ~DossierTemporaire();
    DossierTemporaire(const DossierTemporaire&) = delete;
    DossierTemporaire& operator=(const DossierTemporaire&) = delete;
    const std::filesystem::path& chemin() const { return chemin_; }

private:
    std::filesystem::path chemin_;
};

struct Certificat {
    std::filesystem::path certificat;  // PEM
    std::filesystem::path cle;         // PEM, unencrypted
    std::string empreinte;             // "AB:CD:…", as openssl prints it
};

struct OptionsCertificat {
    std::vector<std::string> noms{"localhost"};             // DNS subject alternative names
    std::vector<std::string> adresses{"127.0.0.1", "::1"};  // IP ones
    std::chrono::seconds debut = std::chrono::hours(-1);    // validity, from now
    std::chrono::seconds fin = std::chrono::hours(24);
    bool autorite = false;  // a CA that signs others
};

// An EC P-256 key and its certificate, `nom`.pem and `nom`.cle.pem in
// `dossier`; self-signed, or signed by `signataire` when given.
Certificat certificat(const std::filesystem::path& dossier, const std::string& nom, const OptionsCertificat& o = {},
                      const Certificat* signataire = nullptr);

}  // namespace essai
