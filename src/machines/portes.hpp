#pragma once
// The gate of the machines' port: the connections whose greeting is still
// awaited (a TLS handshake included), each holding a place until its first
// line is read or its reading fails. The places are few, so that silent
// connections cannot pile up; and no one host can take them all: a host
// holds two at most, and when places run short the oldest silent connection
// goes first, its own host's if the newcomer's host is at its share. A
// newcomer is therefore always let in, and a real machine connecting from
// another host is never locked out by one that keeps connections open.
// Socket-free: `Registre` closes what the gate gives up.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tabloire::machines {

class Portes {
public:
    using Ticket = std::uint64_t;  // in order of arrival, never 0

    struct Reglage {
        std::size_t total = 8;
        std::size_t parAdresse = 2;
    };

    // Why a place was taken back from a connection still silent.
    enum class Raison { adresse, total };

    struct Evincee {
        Ticket ticket = 0;
        std::string adresse;
        Raison raison = Raison::total;
    };

    struct Entree {
        Ticket ticket = 0;               // the newcomer's place
        std::optional<Evincee> evincee;  // the connection closed to make room
    };

    Portes() : Portes(Reglage{}) {}
    explicit Portes(Reglage r) : reglage_(r) {}

    Entree entrer(const std::string& adresse);
    // The greeting was read, or its reading failed; nothing for a ticket
    // already taken back.
    void sortir(Ticket ticket);

    std::size_t occupees() const { return places_.size(); }
    std::size_t occupeesPar(const std::string& adresse) const;
    const Reglage& reglage() const { return reglage_; }

private:
    Reglage reglage_;
    Ticket dernier_ = 0;
    std::map<Ticket, std::string> places_;  // by age: the first is the oldest
};

}  // namespace tabloire::machines
