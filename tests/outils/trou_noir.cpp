/*
 * Accepts loopback connections and swallows what they send without writing a byte back. One thread
 * polls an eventfd, the listener and the held connections; it alone touches the connection list,
 * and publishes counts through atomics. The constructor starts it once both descriptors exist, and
 * the destructor wakes it through the eventfd and joins it.
 */
#include "trou_noir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace essai {

namespace {

[[noreturn]] void echecTrouNoir(const char* quoi) {
    throw std::runtime_error(std::string("trou noir : ") + quoi + " : " + std::strerror(errno));
}

}  // namespace

TrouNoir::TrouNoir(unsigned short port) {
    ecoute_ = tabloire::plateforme::Descripteur(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (ecoute_.fd < 0) echecTrouNoir("socket");
    // A fixed port may still hold the connections of an earlier listener in TIME_WAIT.
    int un = 1;
    ::setsockopt(ecoute_.fd, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t l = sizeof a;
    // `getsockname` overwrites `a` with the bound address, which is how a request for port 0
    // learns the port chosen.
    if (::bind(ecoute_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ecoute_.fd, SOMAXCONN) != 0 ||
        ::getsockname(ecoute_.fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
        echecTrouNoir("écoute");
    }
    port_ = ntohs(a.sin_port);
    reveil_ = tabloire::plateforme::Descripteur(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (reveil_.fd < 0) echecTrouNoir("eventfd");
    fil_ = std::thread([this] { tourner(); });
}

TrouNoir::~TrouNoir() {
    const std::uint64_t un = 1;
    // Never fails short of a broken descriptor; the thread then still ends on its error.
    [[maybe_unused]] auto n = ::write(reveil_.fd, &un, sizeof un);
    fil_.join();
}

void TrouNoir::tourner() {
    std::vector<tabloire::plateforme::Descripteur> connexions;
    std::vector<pollfd> attentes;
    char tampon[16384];
    for (;;) {
        attentes.clear();
        // Fixed places: the wake-up at 0, the listener at 1, and connection i at i + 2, which the
        // loops below rely on.
        attentes.push_back({reveil_.fd, POLLIN, 0});
        attentes.push_back({ecoute_.fd, POLLIN, 0});
        for (const auto& c : connexions) attentes.push_back({c.fd, POLLIN, 0});
        if (::poll(attentes.data(), attentes.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The eventfd is not read: one write is enough to end the thread.
        if (attentes[0].revents != 0) break;
        // What came is dropped; a connection its peer closed (or reset) is let go.
        std::vector<tabloire::plateforme::Descripteur> gardees;
        gardees.reserve(connexions.size());
        for (std::size_t i = 0; i < connexions.size(); ++i) {
            if (attentes[i + 2].revents != 0) {
                // One read per round is enough: `poll` reports the descriptor again while bytes
                // remain. Hang-ups and errors come here too, and the read tells which.
                const ssize_t n = ::read(connexions[i].fd, tampon, sizeof tampon);
                if (n > 0) {
                    octets_ += static_cast<std::size_t>(n);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    continue;  // closed as it is dropped
                }
            }
            // Only indices below the old size are visited, so connections accepted below, which
            // have no poll entry yet, wait for the next round.
            gardees.push_back(std::move(connexions[i]));
        }
        if (attentes[1].revents & POLLIN) {
            // Takes the whole backlog; the non-blocking listener makes `accept4` fail once it is
            // empty, which ends the loop.
            for (;;) {
                tabloire::plateforme::Descripteur c(::accept4(ecoute_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (c.fd < 0) break;
                gardees.push_back(std::move(c));
                ++acceptees_;
            }
        }
        connexions = std::move(gardees);
        // Stored after the accept loop, so a reader may briefly see `acceptees_` raised before
        // `tenues_` follows.
        tenues_ = connexions.size();
    }
    connexions.clear();
    tenues_ = 0;
}

}  // namespace essai
