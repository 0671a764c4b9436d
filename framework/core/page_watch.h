#pragma once
// Whether a window's page still answers, from what the window can see: the
// answers to small probes it sends through the page's process (a script run
// in a world of the window's own), the web engine's own report, and time.
// Times are given by the caller.
//
// - A probe goes out kProbeEvery after the last answer; one at a time.
// - The page is silent from the oldest probe still unanswered, or from when
//   the engine reported it unresponsive. The engine reports only when it
//   waited for an answer to input, so the probes are what catch a page that
//   hangs while nobody touches it.
// - Silent for kSilence: the window shows that the page is not responding.
//   An answer hides that and starts over. Wait hides it until the page has
//   been silent another kSilence.
// - A page that waits for the user (a dialog of its own) is not silent
//   until it answers again; the engine's report still counts meanwhile.
// - A page the engine holds in a dialog of the engine's own, inside the
//   page's request (its print dialog for a frame), is not silent at all while
//   held, whatever the engine reports: it is known to wait. Let go, it has
//   the whole silence over again.
// - When the page is replaced (its process ended, a new document came),
//   nothing is owed any more.
#include <chrono>
#include <optional>

namespace kiln::core {

class PageWatch {
public:
    using Clock = std::chrono::steady_clock;
    enum class Change { None, Show, Hide };

    static constexpr Clock::duration kProbeEvery = std::chrono::seconds(2);
    static constexpr Clock::duration kSilence = std::chrono::seconds(10);

    bool probe_due(Clock::time_point now) const;
    void probe_sent(Clock::time_point now);
    Change answered(Clock::time_point now);
    Change engine_report(bool responsive, Clock::time_point now);
    Change waiting_for_user(Clock::time_point now);
    Change held(bool held, Clock::time_point now);
    Change replaced(Clock::time_point now);
    Change wait(Clock::time_point now);
    Change tick(Clock::time_point now) { return update(now); }

    bool shown() const { return shown_; }
    // The page has not answered for at least `d`.
    bool silent_for(Clock::duration d, Clock::time_point now) const;

private:
    std::optional<Clock::time_point> silent_since() const;
    Change update(Clock::time_point now);

    std::optional<Clock::time_point> probe_out_;
    std::optional<Clock::time_point> engine_silent_;
    std::optional<Clock::time_point> last_answer_;
    std::optional<Clock::time_point> waited_until_;
    bool paused_ = false;
    bool held_ = false;
    bool shown_ = false;
};

}  // namespace kiln::core
