#pragma once
// The rules by which a window heals its view: how often it reloads a page
// whose process ended, and how long it waits between attempts to reach an
// address that did not answer. Times are given by the caller.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace kiln::core {

// Whether `uri` is on `origin` (scheme, host and port, as origin_of gives
// it): the only addresses a window heals and tries again. Empty origins
// match nothing.
bool on_origin(std::string_view origin, std::string_view uri);

// At most `max` reloads within any `period`.
class ReloadBudget {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReloadBudget(int max = 3, Clock::duration period = std::chrono::seconds(60))
        : max_(max), period_(period) {}

    // Spends one reload at `now` if the budget has one left.
    bool take(Clock::time_point now);

private:
    int max_;
    Clock::duration period_;
    std::deque<Clock::time_point> taken_;
};

// The wait before each next attempt: `first`, doubled after every attempt,
// never more than `longest`.
class RetrySchedule {
public:
    explicit RetrySchedule(std::chrono::milliseconds first = std::chrono::seconds(2),
                           std::chrono::milliseconds longest = std::chrono::seconds(60))
        : first_(first), longest_(longest), next_(first) {}

    // The wait before the next attempt.
    std::chrono::milliseconds next() const { return next_; }
    // An attempt was made after that wait: the one after waits longer.
    void attempted();
    // The address answered: the next outage starts from the first wait.
    void reset() { next_ = first_; }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds longest_;
    std::chrono::milliseconds next_;
};

// The memory, in MiB, past which WebKit ends a page's process (and the view
// loads the page again): 2 GiB, many times what an application's page
// needs, or half the machine's memory where that is less, so that a runaway
// page is ended while the rest of the desktop still has room. 0: not known.
std::uint32_t page_memory_ceiling_mib(std::uint64_t physical_bytes);

}  // namespace kiln::core
