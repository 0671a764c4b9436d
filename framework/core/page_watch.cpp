/*
 * Tracks since when the page has owed an answer and turns that into Show or Hide. Events change
 * the recorded times and flags, and update() compares the resulting verdict with what is shown,
 * reporting only a difference. Passing time is noticed only when a method is called, so the caller
 * has to keep calling tick().
 */
#include "core/page_watch.h"

#include <algorithm>
#include <utility>

namespace kiln::core {

bool PageWatch::probe_due(Clock::time_point now) const {
    return !probe_out_ && (!last_answer_ || now - *last_answer_ >= kProbeEvery);
}

void PageWatch::probe_sent(Clock::time_point now) {
    // A second call keeps the older time, so silence counts from the first unanswered probe.
    if (!probe_out_) probe_out_ = now;
}

PageWatch::Change PageWatch::answered(Clock::time_point now) {
    probe_out_.reset();
    engine_silent_.reset();
    waited_until_.reset();
    paused_ = false;
    last_answer_ = now;
    return update(now);
}

PageWatch::Change PageWatch::engine_report(bool responsive, Clock::time_point now) {
    if (responsive) engine_silent_.reset();
    else if (!engine_silent_) engine_silent_ = now;
    return update(now);
}

PageWatch::Change PageWatch::waiting_for_user(Clock::time_point now) {
    paused_ = true;
    return update(now);
}

PageWatch::Change PageWatch::held(bool held, Clock::time_point now) {
    if (held_ && !held) {
        engine_silent_.reset();
        // A probe sent at 0 s and held until 30 s counts from 30 s, so Show comes at 40 s, not at
        // release.
        if (probe_out_) probe_out_ = now;
    }
    held_ = held;
    return update(now);
}

PageWatch::Change PageWatch::replaced(Clock::time_point now) {
    const bool was_shown = shown_;
    *this = PageWatch();
    last_answer_ = now;
    return was_shown ? Change::Hide : Change::None;
}

PageWatch::Change PageWatch::wait(Clock::time_point now) {
    // The silence itself keeps running: Wait pressed at 12 s allows Show again from 22 s.
    waited_until_ = now + kSilence;
    return std::exchange(shown_, false) ? Change::Hide : Change::None;
}

std::optional<PageWatch::Clock::time_point> PageWatch::silent_since() const {
    if (held_) return std::nullopt;
    std::optional<Clock::time_point> since = paused_ ? std::nullopt : probe_out_;
    if (engine_silent_) since = since ? std::min(*since, *engine_silent_) : *engine_silent_;
    return since;
}

bool PageWatch::silent_for(Clock::duration d, Clock::time_point now) const {
    const auto since = silent_since();
    return since && now - *since >= d;
}

PageWatch::Change PageWatch::update(Clock::time_point now) {
    const bool due = silent_for(kSilence, now) && (!waited_until_ || now >= *waited_until_);
    if (due == shown_) return Change::None;
    shown_ = due;
    return due ? Change::Show : Change::Hide;
}

}  // namespace kiln::core
