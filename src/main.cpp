#include "application/demarrage.hpp"

int main() {
    plateforme::Journal journal;
    return tabloire::demarrer(tabloire::environnementDuProcessus(), journal);
}
