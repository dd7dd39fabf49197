/*
 * Checks, through a table of peer strings, that estLocale accepts an IPv4 or bracketed IPv6
 * address with a port only when the address is loopback.
 */
#include <gtest/gtest.h>

#include "plateforme/http/locale.hpp"

namespace {

TEST(EstLocale, OnlyLoopbackPeersAreTheScreen) {
    struct Cas {
        const char* pair;
        bool locale;
    };
    for (Cas c : {Cas{"127.0.0.1:54321", true}, Cas{"127.0.0.2:80", true}, Cas{"127.255.255.254:1", true},
                  Cas{"[::1]:8099", true}, Cas{"[::ffff:127.0.0.1]:8099", true}, Cas{"[::ffff:127.1.2.3]:1", true},
                  Cas{"192.168.1.20:8099", false}, Cas{"10.0.0.1:80", false}, Cas{"0.0.0.0:80", false},
                  Cas{"[::ffff:192.168.1.20]:8099", false}, Cas{"[fe80::1%eth0]:8099", false},
                  Cas{"[::]:80", false}, Cas{"128.0.0.1:80", false}, Cas{"127.0.0.1", false}, Cas{"[::1]", false},
                  Cas{"::1:80", false}, Cas{"localhost:80", false}, Cas{"127.0.0.1:port", false},
                  Cas{"127.0.0.1:70000", false}, Cas{"", false}, Cas{"n'importe quoi", false}}) {
        EXPECT_EQ(tabloire::plateforme::estLocale(std::string_view(c.pair)), c.locale) << c.pair;
    }
}

}  // namespace
