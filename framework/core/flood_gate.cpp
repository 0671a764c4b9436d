#include "core/flood_gate.h"

#include <algorithm>

namespace kiln::core {

FloodGate::Verdict FloodGate::admit(std::string_view kind, Clock::time_point now) {
    const Clock::duration full = refill_ * burst_;
    auto it = buckets_.find(kind);
    if (it == buckets_.end()) it = buckets_.emplace(std::string(kind), Bucket{full, now, 0}).first;
    Bucket& b = it->second;
    if (now > b.at) b.credit = std::min(full, b.credit + (now - b.at));
    b.at = std::max(b.at, now);
    if (b.credit < refill_) return {false, 0, ++b.suppressed == 1};
    b.credit -= refill_;
    return {true, std::exchange(b.suppressed, 0), false};
}

std::optional<FloodGate::Clock::time_point> FloodGate::burst_ends(std::string_view kind) const {
    const auto it = buckets_.find(kind);
    if (it == buckets_.end() || it->second.suppressed == 0) return std::nullopt;
    const Bucket& b = it->second;
    return b.at + std::max(Clock::duration::zero(), refill_ - b.credit);
}

std::map<std::string, std::uint64_t, std::less<>> FloodGate::take_ended(Clock::time_point now) {
    std::map<std::string, std::uint64_t, std::less<>> out;
    for (auto& [kind, b] : buckets_) {
        const auto ends = burst_ends(kind);
        if (ends && *ends <= now) out.emplace(kind, std::exchange(b.suppressed, 0));
    }
    return out;
}

std::optional<FloodGate::Clock::time_point> FloodGate::next_burst_end() const {
    std::optional<Clock::time_point> first;
    for (const auto& [kind, b] : buckets_)
        if (const auto ends = burst_ends(kind); ends && (!first || *ends < *first)) first = ends;
    return first;
}

std::map<std::string, std::uint64_t, std::less<>> FloodGate::take_suppressed() {
    std::map<std::string, std::uint64_t, std::less<>> out;
    for (auto& [kind, b] : buckets_)
        if (b.suppressed > 0) out.emplace(kind, std::exchange(b.suppressed, 0));
    return out;
}

}  // namespace kiln::core
