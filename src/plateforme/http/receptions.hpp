#pragma once
// What the server holds for request bodies being received, and its bound.
//
// A body is held from its first byte until its request has been handled: the
// handler keeps the bytes it read while it decodes them (a push waits its turn
// for the one thread that decodes pushes). Each request is charged, when it
// starts reading its body, the most its body can hold: the length it
// announces, within its route's limit (the limit itself for a chunked body).
// The memory follows what has arrived, never ahead of it, and never goes past
// the charge.
//  - a small body (a charge up to `petiteReception`) is always admitted and
//    not counted: what these hold is bounded by the connections, like their
//    headers;
//  - any other body is admitted while the charges stay within the bound, or
//    when nothing else is held (a body larger than the bound is still read,
//    alone);
//  - past the bound, the body is not read: the server answers 503 with
//    Retry-After at once. A charge is given back when its request ends, at the
//    latest at the request's deadline.
// Socket-free, shared by the I/O threads.

#include <cstddef>
#include <mutex>

namespace tabloire::plateforme {

// As much as the header a connection may hold anyway: the screen's commands
// (4 KiB) are far below it.
inline constexpr std::size_t petiteReception = 64 * 1024;

class BudgetReception {
public:
    explicit BudgetReception(std::size_t limite) : limite_(limite) {}
    BudgetReception(const BudgetReception&) = delete;
    BudgetReception& operator=(const BudgetReception&) = delete;

    // The admission of one body, held until it is destroyed.
    class Place {
    public:
        Place() = default;
        Place(Place&& autre) noexcept;
        Place& operator=(Place&& autre) noexcept;
        ~Place() { rendre(); }
        explicit operator bool() const { return admise_; }

    private:
        friend class BudgetReception;
        Place(BudgetReception* budget, std::size_t charge) : budget_(budget), charge_(charge), admise_(true) {}
        void rendre();
        BudgetReception* budget_ = nullptr;  // null for a small body, which is not counted
        std::size_t charge_ = 0;
        bool admise_ = false;
    };

    // `charge`: the most the body can hold. An empty place when it is refused.
    Place prendre(std::size_t charge);

    std::size_t tenus() const;  // bytes charged to the bodies admitted
    std::size_t limite() const { return limite_; }

private:
    void rendre(std::size_t charge);

    const std::size_t limite_;
    mutable std::mutex mu_;
    std::size_t total_ = 0;
};

}  // namespace tabloire::plateforme
