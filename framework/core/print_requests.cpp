/*
 * Matches print requests to reported calls through two slots: called() fills pending_, request()
 * empties it, and returned() moves a call still pending to held_.
 */
#include "core/print_requests.h"

#include <utility>

namespace kiln::core {

void PrintRequests::called(const Call& call) { pending_ = call; }

void PrintRequests::returned(const Call& call) {
    if (pending_ != call) return;  // its request came
    pending_.reset();
    if (held_ && held_ != call) held_twice_ = true;
    held_ = call;
}

PrintRequests::Request PrintRequests::request() {
    std::optional<Call> call = std::exchange(pending_, std::nullopt);
    if (!call) {
        // With two documents held, neither is picked and both are forgotten.
        if (!std::exchange(held_twice_, false)) call = held_;
        held_.reset();
    }
    if (!call || call->main) return {};
    return {call};
}

void PrintRequests::replaced() {
    pending_.reset();
    held_.reset();
    held_twice_ = false;
}

}  // namespace kiln::core
