/*
 * Keeps one lane of state for each kind of dialog and one activation shared by both, so input
 * spent on a download is gone for print. A request answered with Ask opens its lane, and only
 * closed() opens the way for the next dialog of that kind.
 */
#include "core/page_dialogs.h"

#include <algorithm>
#include <utility>

namespace kiln::core {

bool PageDialogGate::take_activation(Clock::time_point now) {
    if (!activation_ || now < *activation_ || now - *activation_ >= kActivation) return false;
    activation_.reset();
    return true;
}

PageDialogGate::Verdict PageDialogGate::request(Kind kind, Clock::time_point now, bool from_frame) {
    Lane& l = lane(kind);
    // Must run before last_seen is overwritten, since it measures the gap since the previous
    // request or close.
    if (!l.open && l.last_seen && now - *l.last_seen >= kLongestQuiet) l.quiet = kFirstQuiet;
    l.last_seen = now;
    if (l.open) {
        l.asked_while_open = true;
        return Verdict::AlreadyOpen;
    }
    if (kind == Kind::Download && !from_frame && take_activation(now)) {
        l.open = true;
        return Verdict::Ask;
    }
    if (now < l.quiet_until) {
        l.quiet_until = std::max(l.quiet_until, now + l.quiet);
        return Verdict::Quiet;
    }
    if (kind == Kind::Print && !take_activation(now)) return Verdict::NoActivation;
    l.open = true;
    return Verdict::Ask;
}

void PageDialogGate::closed(Kind kind, Clock::time_point now, bool accepted) {
    Lane& l = lane(kind);
    if (!l.open) return;
    l.open = false;
    l.last_seen = now;
    // Uses the current length before it is doubled: the first cancel blocks for 2 s, the next in a
    // row for 4 s.
    if (!accepted || std::exchange(l.asked_while_open, false)) l.quiet_until = std::max(l.quiet_until, now + l.quiet);
    l.asked_while_open = false;
    l.quiet = accepted ? kFirstQuiet : std::min<Clock::duration>(l.quiet * 2, kLongestQuiet);
}

}  // namespace kiln::core
