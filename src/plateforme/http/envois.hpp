#pragma once
// What the server holds for answers being sent, and its bound.
//
// An answer's body is held from the moment it is handed to the server until
// its last byte has left (or its client is cut at the send deadline): a
// client that does not read keeps it alive. A body shared by several answers
// (the page of one render, sent to each of its clients) is held once,
// whatever the number of its clients; a body of its own is held by its
// answer alone. The bound is on the bytes held so:
//  - a body already being sent to another client costs nothing more and is
//    always admitted: the clients of the current render are never refused,
//    however many read slowly;
//  - a small body (up to `petitCorps`) is always admitted and not counted:
//    what these hold is bounded by the connections, like their buffers;
//  - any other body is admitted while the bytes held stay within the bound,
//    or when nothing else is held (a body larger than the bound still goes
//    out, alone);
//  - past the bound, the answer is not sent: the server answers 503 with
//    Retry-After at once and drops the body. Nobody waits behind a slow
//    reader; the page on screen keeps what it shows until its next refresh,
//    and a held body is freed at the latest at the send deadline.
// Socket-free, shared by the I/O threads.

#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace tabloire::plateforme {

inline constexpr std::size_t petitCorps = 64 * 1024;

class BudgetEnvoi {
public:
    explicit BudgetEnvoi(std::size_t limite) : limite_(limite) {}
    BudgetEnvoi(const BudgetEnvoi&) = delete;
    BudgetEnvoi& operator=(const BudgetEnvoi&) = delete;

    // The admission of one answer, held until it is destroyed.
    class Place {
    public:
        Place() = default;
        Place(Place&& autre) noexcept;
        Place& operator=(Place&& autre) noexcept;
        ~Place() { rendre(); }
        explicit operator bool() const { return admise_; }

    private:
        friend class BudgetEnvoi;
        Place(BudgetEnvoi* budget, const void* corps) : budget_(budget), corps_(corps), admise_(true) {}
        void rendre();
        BudgetEnvoi* budget_ = nullptr;  // null for a small body, which is not counted
        const void* corps_ = nullptr;
        bool admise_ = false;
    };

    // The body is known by where its bytes are: the answers that share one
    // body give the same address. An empty place when it is refused.
    Place prendre(const void* corps, std::size_t taille);

    std::size_t tenus() const;   // bytes held, each shared body once
    std::size_t limite() const { return limite_; }

private:
    struct Tenu {
        std::size_t taille = 0;
        std::size_t envois = 0;  // answers sending it
    };
    void rendre(const void* corps);

    const std::size_t limite_;
    mutable std::mutex mu_;
    std::unordered_map<const void*, Tenu> tenus_;
    std::size_t total_ = 0;
};

}  // namespace tabloire::plateforme
