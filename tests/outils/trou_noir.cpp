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
#include <vector>

namespace essai {

namespace {

[[noreturn]] void echecTrouNoir(const char* quoi) {
    throw std::runtime_error(std::string("trou noir : ") + quoi + " : " + std::strerror(errno));
}

}  // namespace

TrouNoir::TrouNoir(unsigned short port) {
    ecoute_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (ecoute_ < 0) echecTrouNoir("socket");
    // A fixed port may still hold the connections of an earlier listener in TIME_WAIT.
    int un = 1;
    ::setsockopt(ecoute_, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t l = sizeof a;
    if (::bind(ecoute_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ecoute_, SOMAXCONN) != 0 ||
        ::getsockname(ecoute_, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
        const int e = errno;
        ::close(ecoute_);
        errno = e;
        echecTrouNoir("écoute");
    }
    port_ = ntohs(a.sin_port);
    reveil_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (reveil_ < 0) {
        const int e = errno;
        ::close(ecoute_);
        errno = e;
        echecTrouNoir("eventfd");
    }
    fil_ = std::thread([this] { tourner(); });
}

TrouNoir::~TrouNoir() {
    const std::uint64_t un = 1;
    // Never fails short of a broken descriptor; the thread then still ends on its error.
    [[maybe_unused]] auto n = ::write(reveil_, &un, sizeof un);
    fil_.join();
    ::close(reveil_);
    ::close(ecoute_);
}

void TrouNoir::tourner() {
    std::vector<int> connexions;
    std::vector<pollfd> attentes;
    char tampon[16384];
    for (;;) {
        attentes.clear();
        attentes.push_back({reveil_, POLLIN, 0});
        attentes.push_back({ecoute_, POLLIN, 0});
        for (int c : connexions) attentes.push_back({c, POLLIN, 0});
        if (::poll(attentes.data(), attentes.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (attentes[0].revents != 0) break;
        if (attentes[1].revents & POLLIN) {
            for (;;) {
                const int c = ::accept4(ecoute_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0) break;
                connexions.push_back(c);
                ++acceptees_;
            }
        }
        // What came is dropped; a connection its peer closed (or reset) is let go.
        std::vector<int> gardees;
        gardees.reserve(connexions.size());
        for (std::size_t i = 2; i < attentes.size(); ++i) {
            const int c = attentes[i].fd;
            bool finie = false;
            if (attentes[i].revents != 0) {
                const ssize_t n = ::read(c, tampon, sizeof tampon);
                if (n > 0) {
                    octets_ += static_cast<std::size_t>(n);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    finie = true;
                }
            }
            if (finie) {
                ::close(c);
            } else {
                gardees.push_back(c);
            }
        }
        // The ones accepted in this round were not polled yet.
        for (std::size_t i = attentes.size() - 2; i < connexions.size(); ++i) gardees.push_back(connexions[i]);
        connexions = std::move(gardees);
        tenues_ = connexions.size();
    }
    for (int c : connexions) ::close(c);
    tenues_ = 0;
}

}  // namespace essai
