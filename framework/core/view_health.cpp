#include "core/view_health.h"

#include <algorithm>

#include "kiln/url.h"

namespace kiln::core {

bool on_origin(std::string_view origin, std::string_view uri) {
    if (origin.empty()) return false;
    auto url = parse_url(uri);
    return url && origin_of(*url) == origin;
}

bool ReloadBudget::take(Clock::time_point now) {
    while (!taken_.empty() && now - taken_.front() >= period_) taken_.pop_front();
    if (static_cast<int>(taken_.size()) >= max_) return false;
    taken_.push_back(now);
    return true;
}

void RetrySchedule::attempted() { next_ = std::min(next_ * 2, longest_); }

std::uint32_t page_memory_ceiling_mib(std::uint64_t physical_bytes) {
    constexpr std::uint64_t kCeiling = 2048;
    // Below this the machine itself is the limit: a page needs some room.
    constexpr std::uint64_t kFloor = 256;
    if (physical_bytes == 0) return kCeiling;
    const std::uint64_t half = physical_bytes / 2 / (1024 * 1024);
    return static_cast<std::uint32_t>(std::clamp(half, kFloor, kCeiling));
}

}  // namespace kiln::core
