/*
 * Hands out random ticket numbers and redeems each issue at most once, pairing a map of live
 * numbers with a deque of issues in time order, both touched only under the mutex.
 */
#include "tickets.h"

namespace tmsim {

constexpr std::chrono::seconds TicketOffice::kTicketLifetime;

TicketOffice::TicketOffice() = default;

// The caller must hold mutex_. A ticket exactly 10 seconds old is still good; only a greater age
// drops it.
void TicketOffice::drop_expired(Clock::time_point now)
{
    while (!issued_.empty() && now - issued_.front().first > kTicketLifetime) {
        const auto it = outstanding_.find(issued_.front().second);
        // A redeemed number may have been issued again since: only this issue goes.
        if (it != outstanding_.end() && it->second == issued_.front().first) outstanding_.erase(it);
        issued_.pop_front();
    }
}

std::uint32_t TicketOffice::issue_at(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    drop_expired(now);
    std::uint32_t ticket;
    do {
        ticket = static_cast<std::uint32_t>(random_());
    } while (outstanding_.count(ticket) != 0);
    outstanding_[ticket] = now;
    issued_.emplace_back(now, ticket);
    return ticket;
}

bool TicketOffice::redeem_at(std::uint32_t ticket, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    drop_expired(now);
    // The issue stays queued in issued_ until it ages out.
    return outstanding_.erase(ticket) == 1;
}

std::size_t TicketOffice::outstanding() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outstanding_.size();
}

}  // namespace tmsim
