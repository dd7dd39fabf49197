#pragma once

#include <string>

namespace tabloire {

// The first 12 lowercase hexadecimal characters of the SHA-256 of the running
// executable, or "inconnue" when it cannot be read.
std::string empreinteBinaire();

// The same for any file.
std::string empreinteFichier(const std::string& chemin);

}  // namespace tabloire
