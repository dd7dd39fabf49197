#include <gtest/gtest.h>

#include <string>

#include "plateforme/ecoute.hpp"

namespace {

// The listening line names the port the system chose for a port 0, and the
// configured text otherwise, whatever its form.
TEST(AdresseEcoutee, APortZeroIsReplacedByTheChosenOne) {
    struct Cas {
        const char* adresse;
        unsigned short port;
        const char* ligne;
    };
    for (const Cas& c : {
             Cas{"127.0.0.1:0", 43567, "127.0.0.1:43567"},
             Cas{":0", 8099, ":8099"},
             Cas{"[::1]:00", 1024, "[::1]:1024"},
             Cas{"localhost:0", 5, "localhost:5"},
             Cas{"127.0.0.1:8099", 8099, "127.0.0.1:8099"},
             Cas{":http", 80, ":http"},
             Cas{"127.0.0.1:10", 10, "127.0.0.1:10"},
             // Nothing listens: the text as configured.
             Cas{"127.0.0.1:0", 0, "127.0.0.1:0"},
             Cas{"8099", 0, "8099"},
             Cas{"127.0.0.1:", 0, "127.0.0.1:"},
         }) {
        EXPECT_EQ(tabloire::plateforme::adresseEcoutee(c.adresse, c.port), c.ligne) << c.adresse;
    }
}

}  // namespace
