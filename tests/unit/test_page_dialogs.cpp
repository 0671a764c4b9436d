// Which of a page's own print and download requests get a dialog, and when a
// window says its page is not responding.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/page_dialogs.h"
#include "core/page_watch.h"

namespace {

using namespace std::chrono_literals;
using kiln::core::PageDialogGate;
using kiln::core::PageWatch;
using Clock = std::chrono::steady_clock;
using Kind = PageDialogGate::Kind;
using Verdict = PageDialogGate::Verdict;

// One step of a story: at `at` (from t0), something happens.
struct GateStep {
    std::chrono::milliseconds at;
    // FrameDownload is a download requested from a frame; the Cancel and Accept steps report how
    // an open dialog ended.
    enum { Input, Print, Download, FrameDownload, CancelPrint, AcceptPrint, CancelDownload, AcceptDownload } what;
    Verdict expect = Verdict::Ask;  // for requests
};

// Verdicts are compared as text so that a failed story prints Quiet or Ask rather than a raw
// value.
std::string name(Verdict v) {
    switch (v) {
        case Verdict::Ask: return "Ask";
        case Verdict::AlreadyOpen: return "AlreadyOpen";
        case Verdict::Quiet: return "Quiet";
        case Verdict::NoActivation: return "NoActivation";
    }
    return "?";
}

// An activation lasts just under 5 s: after input at 1 s a print at 5999 ms asks, but after input
// at 8 s one at 13 s gets NoActivation. The dialog shown uses the activation up, so a print at the
// same moment as an allowed download gets none. A download needs no activation unless a quiet time
// is running.
TEST(PageDialogGate, Stories) {
    // An hour past the epoch keeps a step at 0 s distinct from a default time_point.
    const auto t0 = Clock::time_point{} + 1h;
    struct Case {
        const char* name;
        // The steps run in time order on one gate, so a verdict depends on the steps before it,
        // and inserting one can change those after it.
        std::vector<GateStep> steps;
    };
    using S = GateStep;
    // In the print loop the refusal at 12 s is followed by a dialog at 16100 ms, 4.1 s later;
    // after the second cancel, the refusal at 20 s is followed by one at 28100 ms, 8.1 s later.
    // The next story shows the count starting over: a cancel at 71 s, long after the one at 5 s,
    // lets a print ask at 73100 ms, and after the accept at 74 s and a new cancel, the refusal at
    // 77 s is followed by a dialog at 81100 ms, 4.1 s later again.
    const std::vector<Case> cases = {
        {"print needs a click or key that came shortly before",
         {{0s, S::Print, Verdict::NoActivation},
          {1s, S::Input},
          {5999ms, S::Print, Verdict::Ask},
          {7s, S::AcceptPrint},
          {8s, S::Input},
          {13s, S::Print, Verdict::NoActivation}}},
        {"one activation, one dialog; a second request while it is open gets nothing",
         {{0s, S::Input},
          {1s, S::Print, Verdict::Ask},
          {2s, S::Input},
          {2s, S::Print, Verdict::AlreadyOpen},
          {3s, S::AcceptPrint},
          // It asked while the dialog was open: a loop, held off for a while.
          {3s, S::Print, Verdict::Quiet}}},
        {"a print loop after a cancel: held off while it keeps asking, doubling with each cancel",
         {{0s, S::Input},
          {0s, S::Print, Verdict::Ask},
          {10s, S::CancelPrint},
          {10300ms, S::Input},
          {10300ms, S::Print, Verdict::Quiet},
          {11s, S::Print, Verdict::Quiet},
          {12s, S::Print, Verdict::Quiet},
          {16100ms, S::Input},
          {16100ms, S::Print, Verdict::Ask},
          {17s, S::CancelPrint},
          {20s, S::Input},
          {20s, S::Print, Verdict::Quiet},
          {28100ms, S::Input},
          {28100ms, S::Print, Verdict::Ask}}},
        {"a print accepted starts the quiet time over; a minute of peace too",
         {{0s, S::Input}, {0s, S::Print, Verdict::Ask}, {1s, S::CancelPrint},
          {4s, S::Input}, {4s, S::Print, Verdict::Ask}, {5s, S::CancelPrint},
          {70s, S::Input}, {70s, S::Print, Verdict::Ask}, {71s, S::CancelPrint},
          {73100ms, S::Input}, {73100ms, S::Print, Verdict::Ask}, {74s, S::AcceptPrint},
          {75s, S::Input}, {75s, S::Print, Verdict::Ask}, {76s, S::CancelPrint},
          {77s, S::Input}, {77s, S::Print, Verdict::Quiet},
          {81100ms, S::Input}, {81100ms, S::Print, Verdict::Ask}}},
        {"a burst of downloads nobody started: the first asks, the rest are refused",
         {{0s, S::Download, Verdict::Ask},
          {100ms, S::Download, Verdict::AlreadyOpen},
          {200ms, S::FrameDownload, Verdict::AlreadyOpen},
          {5s, S::AcceptDownload},
          {5500ms, S::Download, Verdict::Quiet},
          {7s, S::Download, Verdict::Quiet},
          {9100ms, S::Download, Verdict::Ask}}},
        {"downloads one after another, each answered, all ask",
         {{0s, S::Download, Verdict::Ask}, {3s, S::AcceptDownload},
          {3500ms, S::Download, Verdict::Ask}, {6s, S::AcceptDownload},
          {6100ms, S::Download, Verdict::Ask}}},
        {"after a cancel only the user's own download asks at once",
         {{0s, S::Download, Verdict::Ask}, {1s, S::CancelDownload},
          {1500ms, S::Download, Verdict::Quiet},
          {2s, S::Input},
          {2100ms, S::FrameDownload, Verdict::Quiet},
          {2200ms, S::Download, Verdict::Ask},
          {2300ms, S::Download, Verdict::AlreadyOpen},
          {3s, S::CancelDownload},
          {6s, S::Download, Verdict::Quiet}}},
        {"print and download share the activation",
         {{0s, S::Input}, {1s, S::Download, Verdict::Ask}, {1s, S::Print, Verdict::NoActivation}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageDialogGate gate;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(std::to_string(step.at.count()) + " ms");
            const auto now = t0 + step.at;
            switch (step.what) {
                case S::Input: gate.user_input(now); break;
                case S::Print: EXPECT_EQ(name(gate.request(Kind::Print, now)), name(step.expect)); break;
                case S::Download: EXPECT_EQ(name(gate.request(Kind::Download, now)), name(step.expect)); break;
                case S::FrameDownload:
                    // The last argument marks a frame's request, which gains nothing from the
                    // user's input: after the cancel, input at 2 s leaves the frame's download at
                    // 2100 ms Quiet and is still unspent for the page's own at 2200 ms.
                    EXPECT_EQ(name(gate.request(Kind::Download, now, true)), name(step.expect));
                    break;
                // A cancel starts a quiet time even when nothing was requested while the dialog
                // was open.
                case S::CancelPrint: gate.closed(Kind::Print, now, false); break;
                // Accepting starts no quiet time unless a request came while the dialog was open;
                // then the next one is Quiet, as at 3 s in the second story.
                case S::AcceptPrint: gate.closed(Kind::Print, now, true); break;
                case S::CancelDownload: gate.closed(Kind::Download, now, false); break;
                case S::AcceptDownload: gate.closed(Kind::Download, now, true); break;
            }
        }
    }
}

struct WatchStep {
    std::chrono::milliseconds at;
    // Sent and Answer concern the watch's own probe, EngineBusy and EngineFine the engine's
    // separate report; the watch can count silence from either.
    enum { Tick, Sent, Answer, EngineBusy, EngineFine, Dialog, Held, LetGo, Replaced, Wait } what;
    // A step that leaves this out still checks something: that it neither shows nor hides the
    // notice.
    PageWatch::Change expect = PageWatch::Change::None;
};

TEST(PageWatch, Stories) {
    const auto t0 = Clock::time_point{} + 1h;
    using W = WatchStep;
    using C = PageWatch::Change;
    struct Case {
        const char* name;
        std::vector<WatchStep> steps;
    };
    // Silence of exactly 10 s is enough to show the notice. A probe at 0 s shows it at 10 s, Wait
    // at 12 s moves the next to 22 s, and letting go at 31 s gives 41 s although the probe dates
    // from 0 s and the engine's report from 4 s. The page's own dialog drops only the probe's
    // count, so an engine report at 31 s still shows at 41 s. An answer clears that report too: it
    // hides the notice at 42 s without an EngineFine step.
    const std::vector<Case> cases = {
        {"a page busy for 3 s shows nothing",
         {{0s, W::Sent}, {3s, W::Answer}, {5s, W::Sent}, {5100ms, W::Answer}, {20s, W::Tick}}},
        {"a hung page: shown after 10 s of silence, hidden when it answers",
         {{0s, W::Sent}, {9999ms, W::Tick}, {10s, W::Tick, C::Show}, {11s, W::Tick}, {40s, W::Answer, C::Hide}}},
        {"Wait hides it until another 10 s have passed",
         {{0s, W::Sent}, {10s, W::Tick, C::Show}, {12s, W::Wait, C::Hide}, {21s, W::Tick},
          {22s, W::Tick, C::Show}, {23s, W::Wait, C::Hide}, {25s, W::Answer}, {33s, W::Tick}}},
        {"the engine's report counts from when it came",
         {{0s, W::EngineBusy}, {9s, W::Tick}, {10s, W::Tick, C::Show}, {11s, W::EngineFine, C::Hide}}},
        {"a dialog of the page's own: not silent until it answers; the engine still counts",
         {{0s, W::Sent}, {1s, W::Dialog}, {30s, W::Tick}, {31s, W::EngineBusy}, {41s, W::Tick, C::Show},
          {42s, W::Answer, C::Hide}, {44s, W::Sent}, {54s, W::Tick, C::Show}}},
        {"a page held in the engine's own dialog: nothing counts until let go, then the silence starts over",
         {{0s, W::Sent}, {1s, W::Held}, {4s, W::EngineBusy}, {30s, W::Tick}, {31s, W::LetGo}, {40s, W::Tick},
          {41s, W::Tick, C::Show}, {42s, W::Answer, C::Hide}}},
        {"let go, a page that answers shows nothing",
         {{0s, W::Sent}, {1s, W::Held}, {4s, W::EngineBusy}, {60s, W::LetGo}, {60100ms, W::EngineFine},
          {60200ms, W::Answer}, {80s, W::Tick}}},
        {"a replaced page owes nothing",
         {{0s, W::Sent}, {10s, W::Tick, C::Show}, {11s, W::Replaced, C::Hide}, {30s, W::Tick},
          {31s, W::Sent}, {41s, W::Tick, C::Show}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageWatch watch;
        bool shown = false;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(std::to_string(step.at.count()) + " ms");
            const auto now = t0 + step.at;
            C got = C::None;
            switch (step.what) {
                // In these stories the notice appears only on a Tick, so silence passing 10 s
                // shows nothing until the next tick; the other steps hide it or change nothing.
                case W::Tick: got = watch.tick(now); break;
                // Sending reports no change, so got stays None.
                case W::Sent: watch.probe_sent(now); break;
                case W::Answer: got = watch.answered(now); break;
                case W::EngineBusy: got = watch.engine_report(false, now); break;
                case W::EngineFine: got = watch.engine_report(true, now); break;
                case W::Dialog: got = watch.waiting_for_user(now); break;
                case W::Held: got = watch.held(true, now); break;
                case W::LetGo: got = watch.held(false, now); break;
                // Forgets the outstanding probe, so the new page is not blamed for the old one's
                // silence: nothing shows at 30 s after a replacement at 11 s.
                case W::Replaced: got = watch.replaced(now); break;
                case W::Wait: got = watch.wait(now); break;
            }
            // Cast to integers so that a mismatch prints as numbers.
            EXPECT_EQ(static_cast<int>(got), static_cast<int>(step.expect));
            // Follows the expected changes, so that shown() is checked after each step, including
            // those that change nothing.
            if (step.expect != C::None) shown = step.expect == C::Show;
            EXPECT_EQ(watch.shown(), shown);
        }
    }
}

TEST(PageWatch, ProbesOneAtATimeEveryTwoSeconds) {
    const auto t0 = Clock::time_point{} + 1h;
    PageWatch watch;
    EXPECT_TRUE(watch.probe_due(t0));
    watch.probe_sent(t0);
    EXPECT_FALSE(watch.probe_due(t0 + 30s));  // the first is still out
    watch.answered(t0 + 1s);
    EXPECT_FALSE(watch.probe_due(t0 + 2999ms));
    // The 2 s run from the answer at 1 s, not from the sending at 0 s, so the next probe falls due
    // at 3 s.
    EXPECT_TRUE(watch.probe_due(t0 + 3s));
    // Silent for: the reload road asks this.
    watch.probe_sent(t0 + 3s);
    EXPECT_FALSE(watch.silent_for(3s, t0 + 5999ms));
    // Counted from the probe sent at 3 s: 2999 ms falls short, and exactly 3 s is enough.
    EXPECT_TRUE(watch.silent_for(3s, t0 + 6s));
}

}  // namespace
