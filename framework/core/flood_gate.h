#pragma once
// How many lines of one kind get into the log when something outside the
// program (a page) can cause them at will: the first `burst` at once, then
// one more each `refill`; the rest are only counted.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kiln::core {

class FloodGate {
public:
    using Clock = std::chrono::steady_clock;

    // `refill` is positive.
    FloodGate(unsigned burst, Clock::duration refill) : burst_(burst), refill_(std::max(refill, Clock::duration(1))) {}

    struct Verdict {
        bool pass = false;
        // Lines of this kind held back since the last one that passed; the
        // caller reports them when this one passes.
        std::uint64_t suppressed = 0;
        // Held back, and the first since the kind's count was last taken.
        bool first_held = false;
    };
    Verdict admit(std::string_view kind, Clock::time_point now);

    // When the kind's held-back lines are to be reported if no line of it
    // passes first: when its gate lets one through again, the burst over.
    // None while it holds nothing back.
    std::optional<Clock::time_point> burst_ends(std::string_view kind) const;

    // Kinds whose burst has ended by `now` (see burst_ends), and how many
    // lines each held back; their counts start again at 0.
    std::map<std::string, std::uint64_t, std::less<>> take_ended(Clock::time_point now);
    // The earliest burst_ends of all kinds.
    std::optional<Clock::time_point> next_burst_end() const;

    // Kinds with lines held back, and how many; the counts start again at 0.
    std::map<std::string, std::uint64_t, std::less<>> take_suppressed();

private:
    struct Bucket {
        // Lines it may let through, times the refill: whole clock ticks, so
        // that a line at the moment one is earned is let through.
        Clock::duration credit{};
        Clock::time_point at{};
        std::uint64_t suppressed = 0;
    };
    unsigned burst_;
    Clock::duration refill_;
    std::map<std::string, Bucket, std::less<>> buckets_;
};

}  // namespace kiln::core
