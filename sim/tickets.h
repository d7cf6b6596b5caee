// Tickets of the set-up connection: random 32-bit numbers, each good for
// one data connection within kTicketLifetime of its issue.  Shared by every
// connection, so thread-safe.
#ifndef TMSIM_TICKETS_H
#define TMSIM_TICKETS_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <unordered_map>
#include <utility>

namespace tmsim {

class TicketOffice {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kTicketLifetime{10};

    TicketOffice();
    std::uint32_t issue() { return issue_at(Clock::now()); }
    // True (and the ticket is used up) for an issued, unused, unexpired ticket.
    bool redeem(std::uint32_t ticket) { return redeem_at(ticket, Clock::now()); }

    // The same at a given time, which never goes back between calls.
    std::uint32_t issue_at(Clock::time_point now);
    bool redeem_at(std::uint32_t ticket, Clock::time_point now);
    std::size_t outstanding() const;

private:
    void drop_expired(Clock::time_point now);

    mutable std::mutex mutex_;
    std::random_device random_;  // the system's entropy source: tickets are not predictable
    std::unordered_map<std::uint32_t, Clock::time_point> outstanding_;
    // Every issue in time order, so that expired tickets are found from the
    // front without looking at the others.
    std::deque<std::pair<Clock::time_point, std::uint32_t>> issued_;
};

}  // namespace tmsim

#endif
