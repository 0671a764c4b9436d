// How a window heals its view: the reload budget after the page's process
// ended, and the waits between attempts to reach an address.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/view_health.h"

namespace {

using namespace std::chrono_literals;
using kiln::core::ReloadBudget;
using kiln::core::RetrySchedule;

// Each row runs on a fresh budget and compares the whole list of answers at once, because what one
// take() grants decides how much room the later ones find.
TEST(ReloadBudget, ThreeReloadsWithinAnyMinute) {
    // An hour past the clock's epoch, so the times below stay clear of a default time_point even
    // with a minute taken off.
    const auto t0 = ReloadBudget::Clock::time_point{} + 1h;
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> at;  // each ending, from t0
        std::vector<bool> reloads;
    };
    // The second row pins the edge of the minute: at 59999 ms the grants at 0 s, 1 s and 2 s all
    // still count and the call is refused, while at 60 s the one at 0 s is exactly a minute old
    // and no longer counts. In the third row the grants are 30 s apart, so the limit of three is
    // not reached.
    const std::vector<Case> cases = {
        {"four quick endings: the fourth gets no reload", {0s, 1s, 2s, 3s}, {true, true, true, false}},
        {"the oldest leaves the minute: room again", {0s, 1s, 2s, 59999ms, 60s}, {true, true, true, false, true}},
        {"spread out: always reloaded", {0s, 30s, 60s, 90s, 120s, 150s}, {true, true, true, true, true, true}},
        {"refusals do not use the budget", {0s, 0s, 0s, 10s, 20s, 61s}, {true, true, true, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReloadBudget budget;
        std::vector<bool> got;
        // take() answers and uses up a place in one call, so each time is passed exactly once and
        // in rising order.
        for (const auto at : c.at) got.push_back(budget.take(t0 + at));
        EXPECT_EQ(got, c.reloads);
    }
}

// Each wait is its step (2 s doubled after every attempt, at most a minute)
// less a random part of up to half of it: never longer than the step, never
// shorter than half of it, and spread over that whole range across windows.
TEST(RetrySchedule, WaitsWithinEachStepAndSpreadAcrossWindows) {
    using ms = std::chrono::milliseconds;
    // 32 s doubled would be 64 s, which the cap cuts to 60 s; the repeated 60 s entries check that
    // the step then stays there.
    const std::vector<ms> steps = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
    // first and longest go to the schedule's constructor; steps holds the expected step before
    // each attempt, and its length sets how many attempts are played.
    struct Case {
        const char* name;
        ms first, longest;
        std::vector<ms> steps;
    };
    // In the short row 200 ms doubles to 400 ms and is cut to 300 ms. In the last row the cap of 1
    // s does not shorten the first step: it stays at 5 s and does not grow either.
    const std::vector<Case> cases = {
        {"the window's schedule", 2s, 60s, steps},
        {"a short one", 100ms, 300ms, {100ms, 200ms, 300ms, 300ms}},
        {"a cap below the first step: the first step", 5s, 1s, {5s, 5s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For each step, the shortest and longest wait over many windows.
        std::vector<ms> shortest(c.steps.size(), ms::max()), longest(c.steps.size(), ms::zero());
        // Each seed stands for one window. The seeds are a fixed range, so a run gives the same
        // waits every time and the spread checks below cannot fail by chance from one run to the
        // next.
        for (std::uint64_t seed = 1; seed <= 500; ++seed) {
            RetrySchedule schedule(seed, c.first, c.longest);
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                const ms wait = schedule.next();
                // The step is read before attempted() is called, so it is still the one the wait
                // above was drawn from.
                ASSERT_EQ(schedule.step(), c.steps[i]) << "seed " << seed << ", attempt " << i;
                ASSERT_LE(wait, c.steps[i]) << "seed " << seed << ", attempt " << i;
                ASSERT_GE(wait, c.steps[i] / 2) << "seed " << seed << ", attempt " << i;
                // Asking again without an attempt in between keeps the wait.
                ASSERT_EQ(schedule.next(), wait);
                // The lists start at the largest and the smallest value, so the first seed's wait
                // replaces both.
                shortest[i] = std::min(shortest[i], wait);
                longest[i] = std::max(longest[i], wait);
                // Only this call moves the schedule on. Without it next() would keep giving the
                // same wait, and the step check would fail at the next, larger step.
                schedule.attempted();
            }
        }
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("attempt " + std::to_string(i));
            // The extremes must come within a twentieth of the step of both ends of the range. For
            // the 2 s step the range is 1000 to 2000 ms, so some window has to wait less than 1100
            // ms and some window more than 1900 ms. A schedule with too little randomness would
            // keep within its limits and still fail here.
            EXPECT_LT(shortest[i], c.steps[i] / 2 + c.steps[i] / 20);
            EXPECT_GT(longest[i], c.steps[i] - c.steps[i] / 20);
        }
    }
}

// Three schedules with the default steps go forward side by side, two of them from one seed. Whole
// lists of waits are compared, so a single wait that happens to be equal under two seeds does not
// matter.
TEST(RetrySchedule, TheSameSeedGivesTheSameWaitsAndSuccessStartsOver) {
    RetrySchedule a(7), b(7), other(8);
    std::vector<std::chrono::milliseconds> waits_a, waits_b, waits_other;
    for (int i = 0; i < 6; ++i) {
        waits_a.push_back(a.next());
        waits_b.push_back(b.next());
        waits_other.push_back(other.next());
        a.attempted();
        b.attempted();
        other.attempted();
    }
    EXPECT_EQ(waits_a, waits_b);
    // Two windows do not wait alike.
    EXPECT_NE(waits_a, waits_other);
    // Six attempts have taken the step from 2 s up to the 60 s cap, so a step of 2 s afterwards
    // can only come from the reset. No attempt lies between the two next() calls below, so both
    // limits are checked on the same wait.
    a.reset();
    EXPECT_EQ(a.step(), 2s);
    EXPECT_LE(a.next(), 2s);
    EXPECT_GE(a.next(), 1s);
}

}  // namespace

namespace {

// Only the window's own origin is healed and tried again: the same host on
// another port, or over another scheme, is another site.
TEST(ViewHealth, OnlyTheOwnOriginIsHealed) {
    // origin is the one the window belongs to, uri the address asked about, and own whether the
    // two count as the same site.
    struct Case {
        const char* origin;
        const char* uri;
        bool own;
    };
    // A port that is written out equals the scheme's default one: with https, :443 is the same
    // origin as no port at all, while a window on port 47453 does not own the address without a
    // port. An address with no host to compare, such as about:blank or plain text, belongs to no
    // window here, and an empty origin owns nothing.
    const Case cases[] = {
        {"https://app.example", "https://app.example/", true},
        {"https://app.example", "https://app.example/notes?x=1#y", true},
        {"https://app.example", "https://app.example:443/", true},
        {"https://app.example", "https://app.example:8443/", false},
        {"https://app.example", "http://app.example/", false},
        {"https://app.example", "https://sub.app.example/", false},
        {"https://app.example:47453", "https://app.example:47453/", true},
        {"https://app.example:47453", "https://app.example:47454/", false},
        {"https://app.example:47453", "https://app.example/", false},
        {"https://app.example", "about:blank", false},
        {"https://app.example", "not a url", false},
        {"", "https://app.example/", false},
    };
    for (const auto& c : cases) {
        // The rows have no names, so a failure is told apart by its origin and address.
        SCOPED_TRACE(std::string(c.origin) + " " + c.uri);
        EXPECT_EQ(kiln::core::on_origin(c.origin, c.uri), c.own);
    }
}

// The ceiling is half of the physical memory in MiB, held between 256 and 2048. With 3 GiB the
// half is 1536 and is used as it is; with 24 GiB it would be 12288 and is cut to 2048; with a
// quarter of a GiB it would be 128 and is raised to 256. A size of 0 gives the full 2048 rather
// than the lower limit, and the largest 64-bit value checks that the result does not wrap on its
// way to 32 bits.
TEST(ViewHealth, APagesMemoryCeilingIsTwoGibibytesOrHalfTheMachine) {
    constexpr std::uint64_t GiB = 1ull << 30;
    const struct {
        std::uint64_t physical;
        std::uint32_t mib;
    } cases[] = {
        {0, 2048},            // not known
        {64 * GiB, 2048},     {24 * GiB, 2048}, {4 * GiB, 2048},
        {3 * GiB, 1536},      {2 * GiB, 1024},  {GiB, 512},
        {GiB / 4, 256},       // a page needs some room even so
        {UINT64_MAX, 2048},
    };
    // The memory size is added to the message because the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(kiln::core::page_memory_ceiling_mib(c.physical), c.mib) << c.physical;
}

}  // namespace

namespace {

using kiln::Level;
using kiln::ViewProblem;
using kiln::core::HealCommand;
using kiln::core::RetrySchedule;
using kiln::core::ViewHealing;
using Commands = ViewHealing::Commands;
using ms = std::chrono::milliseconds;

// The healing's waits have a random part: a fixed seed, and the same
// schedule beside it, say what they are.
constexpr std::uint64_t kSeed = 11;
// A new schedule from the same seed gives the same first wait as a healing built with kSeed that
// has made no attempt yet and has had no page shown.
ms first_wait() { return RetrySchedule(kSeed).next(); }
// Must stay word for word what lines() writes for a StartRetry command, since the tables compare
// the two as text.
std::string retry_in(ms wait) { return "retry in " + std::to_string(wait.count()) + "ms"; }
// Rounds up to whole seconds, as the log line and the status page do: 1500 ms gives (1500 + 999) /
// 1000 = 2, and an even 2000 ms stays 2. Rounding down would announce the attempt earlier than it
// comes.
std::string seconds(ms wait) { return std::to_string((wait.count() + 999) / 1000); }

// The switch has no default case, so compilers that check for it can point out a kind added later;
// the question mark covers a value outside the list.
const char* kind_name(ViewProblem::Kind kind) {
    switch (kind) {
        case ViewProblem::Kind::Unreachable: return "Unreachable";
        case ViewProblem::Kind::Insecure: return "Insecure";
        case ViewProblem::Kind::Crashed: return "Crashed";
    }
    return "?";
}

// Each command as one line, so a table can say what should happen.
std::vector<std::string> lines(const Commands& commands) {
    // The lines keep the order of the commands, so a table that compares them checks the order as
    // well, for instance that an old retry is cancelled before a new one starts.
    std::vector<std::string> out;
    for (const HealCommand& c : commands) {
        switch (c.kind) {
            case HealCommand::Kind::Load: out.push_back("load " + c.address); break;
            case HealCommand::Kind::ShowStatusPage: {
                // The problem's cause is not part of the text, so tests that care about it read it
                // from the command itself. The retry part appears only when a time is set: the
                // page for a process that ended too often has none.
                std::string text = std::string("status ") + kind_name(c.problem.kind) + " " + c.problem.address;
                if (c.problem.retry_in) text += " retry " + std::to_string(c.problem.retry_in->count()) + "s";
                out.push_back(text + " (" + c.problem.detail + ")");
                break;
            }
            case HealCommand::Kind::StartRetry: out.push_back("retry in " + std::to_string(c.wait.count()) + "ms"); break;
            case HealCommand::Kind::CancelRetry: out.push_back("cancel retry"); break;
            case HealCommand::Kind::StartAnswerTimer:
                out.push_back("answer in " + std::to_string(c.wait.count()) + "ms");
                break;
            case HealCommand::Kind::StartLostTimer: out.push_back("lost in " + std::to_string(c.wait.count()) + "ms"); break;
            case HealCommand::Kind::TellPageGone: out.push_back("page gone"); break;
            case HealCommand::Kind::Log:
                // The limit kind is put in brackets only when there is one: a failed connection
                // gives "WARN [view problem] ...", an ended process just "WARN ...".
                out.push_back(std::string(kiln::level_word(c.line.level)) +
                              (c.line.limit_kind.empty() ? "" : " [" + c.line.limit_kind + "]") + " " + c.line.text);
                break;
        }
    }
    return out;
}

// The home address lies on this origin, so its failures are the healing's own to handle.
constexpr const char* kOrigin = "https://app.example";
constexpr const char* kHome = "https://app.example/notes/2";

// The leading false says the load was not cancelled. The text at the end turns up again as the
// detail in both the log line and the status page.
ViewHealing::LoadError refused() {
    return {false, ViewHealing::Failure{ViewProblem::Kind::Unreachable, ViewProblem::Cause::ConnectionRefused},
            "Connection refused"};
}

// Only page_gone_told() is given a time in these tests, so the reload budget can be tried out
// without waiting for a real clock.
const auto t0 = ViewHealing::Clock::time_point{} + std::chrono::hours(1);

// One step of a story: what the view reports, and what the healing does.
struct Step {
    const char* what;
    // Gets the healing by reference and returns only the commands of this one input, so the state
    // it leaves behind carries over to the next step.
    std::function<Commands(ViewHealing&)> input;
    std::vector<std::string> expect;
};

// All steps act on the same healing, so their order is part of the story. A step that differs does
// not stop the run, and the later ones may then fail as a consequence; the first failure is the
// one to read.
void run(ViewHealing& healing, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(lines(step.input(healing)), step.expect);
    }
}

// For failures the healing must take on itself: it checks that and passes on the commands. A
// failure that is left to the view has to call load_failed() directly.
Commands failing(ViewHealing& h, const char* uri, ViewHealing::LoadError error, bool network = true) {
    auto answer = h.load_failed(std::string_view(uri), error, network);
    EXPECT_TRUE(answer.handled);
    return answer.commands;
}

// One healing goes through a whole outage and into the next one, while a separate schedule works
// out the waits to expect.
TEST(ViewHealing, AnOutageShowsTheStatusPageAndTriesAgainEverFurtherApart) {
    // The third argument turns the status pages on; with false the healing only tries again.
    ViewHealing h(kOrigin, kHome, true, kSeed);
    // The same steps on the schedule: a page shown starts it over, an
    // attempt on it doubles the step.
    RetrySchedule schedule(kSeed);
    // The schedule must get the same calls in the same order as the one inside the healing,
    // because a wait's random part may depend on what was drawn before. That is why the wait after
    // the second reset is worked out here and not taken to equal the first.
    schedule.reset();
    const ms first = schedule.next();
    schedule.attempted();
    const ms second = schedule.next();
    schedule.reset();
    const ms again = schedule.next();
    // These hold the seed to waits that tell the steps apart. The second step allows 2 s to 4 s,
    // so being strictly over 2 s depends on the seed; if the seed is changed, this may be the
    // check that stops the test.
    ASSERT_LE(first, 2s);
    ASSERT_GT(second, 2s);
    ASSERT_LE(second, 4s);
    ASSERT_LE(again, 2s);
    run(h, {
        {"the page shows", [](auto& v) { return v.committed(kHome); }, {"cancel retry"}},
        {"its address stops answering", [](auto& v) { return failing(v, kHome, refused()); },
         {"WARN [view problem] could not reach https://app.example/notes/2: Connection refused; trying again in " +
              seconds(first) + " s",
          "cancel retry", retry_in(first),
          "status Unreachable https://app.example/notes/2 retry " + seconds(first) + "s (Connection refused)"}},
    });
    // The status page has been ordered but has not committed yet; until it does, the healing
    // expects an about:blank.
    EXPECT_TRUE(h.own_page_pending());
    // While the status page is pending, a commit of about:blank is taken as that page arriving. It
    // gives no commands and, above all, does not count as an answer that ends the outage.
    run(h, {
        {"the status page commits", [](auto& v) { return v.committed("about:blank"); }, {}},
        {"the timer fires", [](auto& v) { return v.retry_due(); }, {"cancel retry", "load https://app.example/notes/2"}},
        {"the same outage: no new line, a longer wait", [](auto& v) { return failing(v, kHome, refused()); },
         {"cancel retry", retry_in(second),
          "status Unreachable https://app.example/notes/2 retry " + seconds(second) + "s (Connection refused)"}},
        {"shown again", [](auto& v) { return v.committed("about:blank"); }, {}},
    });
    // The status page is now what the window shows: it stands for an address out of reach, and
    // there is no page behind it that could answer.
    EXPECT_TRUE(h.shows_unreachable());
    EXPECT_FALSE(h.page_can_answer());
    // The reload goes to the failed address and not to the about:blank on show. Once that address
    // commits, the outage is over, so the next failure is logged anew and waits from the first
    // step again.
    run(h, {
        {"a manual reload keeps the schedule", [](auto& v) { return v.reload().commands; },
         {"cancel retry", "load https://app.example/notes/2"}},
        {"it answers", [](auto& v) { return v.committed(kHome); },
         {"INFO https://app.example answers again", "cancel retry"}},
        {"the next outage starts from the first wait", [](auto& v) { return failing(v, kHome, refused()); },
         {"WARN [view problem] could not reach https://app.example/notes/2: Connection refused; trying again in " +
              seconds(again) + " s",
          "cancel retry", retry_in(again),
          "status Unreachable https://app.example/notes/2 retry " + seconds(again) + "s (Connection refused)"}},
    });
    EXPECT_TRUE(h.own_page_pending());
}

// An unhandled failure is left to the view, with no commands. Each row starts with a new healing,
// so no outage carries over from one row to the next.
TEST(ViewHealing, OnlyOutagesOfItsOwnOriginCount) {
    struct Case {
        const char* what;
        const char* uri;
        ViewHealing::LoadError error;
        bool network;
        bool handled;
        std::vector<std::string> expect;
    };
    // The failure names a missing host, but the row that uses it reports no network. The cause
    // then becomes NoNetwork, while the text "no such host" is kept.
    const ViewHealing::Failure dns{ViewProblem::Kind::Unreachable, ViewProblem::Cause::HostNotFound};
    const std::vector<Case> cases = {
        {"stopped on purpose: nothing of the view's over it", kHome, {true, std::nullopt, "cancelled"}, true, true, {}},
        {"stopped by policy: the view's own way", kHome, {false, std::nullopt, "policy"}, true, false, {}},
        {"another port is another site", "https://app.example:8443/", refused(), true, false, {}},
        {"another scheme too", "http://app.example/", refused(), true, false, {}},
        {"without a network it says so", kHome, {false, dns, "no such host"}, false, true,
         {"WARN [view problem] could not reach https://app.example/notes/2: no such host; trying again in " +
              seconds(first_wait()) + " s",
          "cancel retry", retry_in(first_wait()),
          "status Unreachable https://app.example/notes/2 retry " + seconds(first_wait()) + "s (no such host)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ViewHealing h(kOrigin, kHome, true, kSeed);
        auto answer = h.load_failed(std::string_view(c.uri), c.error, c.network);
        EXPECT_EQ(answer.handled, c.handled);
        EXPECT_EQ(lines(answer.commands), c.expect);
        // lines() leaves the cause out, so it is read from the command. The kind is asserted first
        // because only a status page command is expected to carry a problem.
        if (c.network == false) {
            ASSERT_EQ(answer.commands.back().kind, HealCommand::Kind::ShowStatusPage);
            EXPECT_EQ(answer.commands.back().problem.cause, ViewProblem::Cause::NoNetwork);
        }
    }
    // A failure with no address cannot be matched to the origin, so it is left to the view.
    ViewHealing h(kOrigin, kHome, true, kSeed);
    EXPECT_FALSE(h.load_failed(std::nullopt, refused(), true).handled);
}

// An ended process is handled in two steps: process_ended() reports it and has the application
// told, then page_gone_told() decides at the given time whether the page is loaded again.
TEST(ViewHealing, AnEndedProcessIsReloadedThreeTimesAMinuteThenTheStatusPage) {
    ViewHealing h(kOrigin, kHome, true, kSeed);
    (void)h.committed("https://app.example/notes/5");
    // What is loaded again is the address that committed last, notes/5, and not the home address
    // the healing was built with.
    const std::vector<std::string> reload = {"INFO loading https://app.example/notes/5 again",
                                             "load https://app.example/notes/5"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines(h.process_ended(ViewProblem::Cause::ProcessCrashed, "it crashed")),
                  (std::vector<std::string>{"WARN the page's process ended: it crashed", "page gone"}));
        // Nothing can answer from the moment the process ends until the new page commits, which is
        // checked at the end of the round.
        EXPECT_FALSE(h.page_can_answer());
        EXPECT_EQ(lines(h.page_gone_told(t0 + std::chrono::seconds(i))), reload);
        EXPECT_TRUE(h.reload().handled);  // already loading it again
        (void)h.committed("https://app.example/notes/5");
        EXPECT_TRUE(h.page_can_answer());
    }
    (void)h.process_ended(ViewProblem::Cause::ProcessOutOfMemory, "it used more memory than allowed");
    // The reloads at 0 s, 1 s and 2 s are all less than a minute old at 10 s, so the fourth is
    // refused. The status page then comes without a retry time, and no timer is started.
    EXPECT_EQ(lines(h.page_gone_told(t0 + std::chrono::seconds(10))),
              (std::vector<std::string>{
                  "WARN not loading https://app.example/notes/5 again by itself: its process ended too often; "
                  "showing the error page",
                  "status Crashed https://app.example/notes/5 (it used more memory than allowed)"}));
    (void)h.committed("about:blank");
    // This status page stands for a crash, not for an address out of reach, which is why the
    // network change below does not set off an attempt.
    EXPECT_FALSE(h.shows_unreachable());
    // Its way back is a reload, which never fires by itself.
    EXPECT_EQ(lines(h.network_changed(true)), std::vector<std::string>{});
    EXPECT_EQ(lines(h.reload().commands),
              (std::vector<std::string>{"cancel retry", "load https://app.example/notes/5"}));
    (void)h.committed("https://app.example/notes/5");
    // A minute after the first ending there is room again.
    (void)h.process_ended(ViewProblem::Cause::ProcessCrashed, "it crashed");
    // At 61 s the reloads at 0 s and 1 s are a minute old or more and no longer count; only the
    // one at 2 s does.
    EXPECT_EQ(lines(h.page_gone_told(t0 + std::chrono::seconds(61))), reload);
}

// Three stories in which the same call, page_gone_told(), gives different answers depending on
// what happened before it.
TEST(ViewHealing, WhatThePageGoneAnswerDependsOn) {
    {
        SCOPED_TRACE("the application reloaded while it heard of it: nothing more");
        ViewHealing h(kOrigin, kHome, true, kSeed);
        (void)h.committed(kHome);
        (void)h.process_ended(ViewProblem::Cause::ProcessEnded, "it was ended on request");
        // This load is already on its way when page_gone_told() is called, so that call must stay
        // silent; otherwise the same address would be loaded twice.
        EXPECT_EQ(lines(h.reload().commands), (std::vector<std::string>{"cancel retry", "load " + std::string(kHome)}));
        EXPECT_EQ(lines(h.page_gone_told(t0)), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("a status page stood in for the page: it is shown again");
        ViewHealing h(kOrigin, kHome, true, kSeed);
        (void)failing(h, kHome, refused());
        (void)h.committed("about:blank");
        (void)h.process_ended(ViewProblem::Cause::ProcessCrashed, "it crashed");
        // Only the status page is ordered again, with the wait it had before. The outage is not
        // logged a second time, and no retry command comes with it.
        EXPECT_EQ(lines(h.page_gone_told(t0)),
                  std::vector<std::string>{"status Unreachable https://app.example/notes/2 retry " + seconds(first_wait()) +
                                           "s (Connection refused)"});
        EXPECT_TRUE(h.own_page_pending());
    }
    {
        SCOPED_TRACE("without status pages the window only tries again");
        ViewHealing h(kOrigin, kHome, false, kSeed);
        EXPECT_EQ(lines(failing(h, kHome, refused())),
                  (std::vector<std::string>{"WARN [view problem] could not reach https://app.example/notes/2: "
                                            "Connection refused; trying again in " +
                                                seconds(first_wait()) + " s",
                                            "cancel retry", retry_in(first_wait())}));
        EXPECT_FALSE(h.own_page_pending());
        // Three endings at the same moment use up the minute's reloads, so the fourth is refused.
        // With status pages turned off, no page follows the warning.
        for (int i = 0; i < 3; ++i) {
            (void)h.process_ended(ViewProblem::Cause::ProcessCrashed, "it crashed");
            (void)h.page_gone_told(t0);
        }
        (void)h.process_ended(ViewProblem::Cause::ProcessCrashed, "it crashed");
        EXPECT_EQ(lines(h.page_gone_told(t0)).size(), 1u);  // the warning alone
        EXPECT_TRUE(h.reload().handled);
        EXPECT_TRUE(h.reload().commands.empty());  // recovering already
    }
}

// Each row brings a new healing into a state with before, whose commands are dropped, and then
// checks only what input returns.
TEST(ViewHealing, NetworkChangesReloadsAndBlankPages) {
    struct Case {
        const char* what;
        std::function<void(ViewHealing&)> before;
        std::function<Commands(ViewHealing&)> input;
        std::vector<std::string> expect;
    };
    // The failure alone only orders the status page; the commit of about:blank is what puts it on
    // show.
    const auto own_unreachable = [](ViewHealing& h) {
        (void)failing(h, kHome, refused());
        (void)h.committed("about:blank");
    };
    // In the last row another origin's page has committed, yet the retry goes to the window's own
    // failed address: what is tried again is the address that failed, not the last one shown.
    const std::vector<Case> cases = {
        {"a network again: tried at once", own_unreachable, [](auto& h) { return h.network_changed(true); },
         {"INFO the network changed; trying https://app.example/notes/2 again", "cancel retry",
          "load https://app.example/notes/2"}},
        {"a network gone: nothing", own_unreachable, [](auto& h) { return h.network_changed(false); }, {}},
        {"a page on show: nothing", [](auto& h) { (void)h.committed(kHome); },
         [](auto& h) { return h.network_changed(true); }, {}},
        {"a reload of a page is the view's own", [](auto& h) { (void)h.committed(kHome); },
         [](auto& h) {
             // An unhandled reload comes with no commands: the view does it by itself.
             auto a = h.reload();
             EXPECT_FALSE(a.handled);
             return a.commands;
         },
         {}},
        {"a reload before anything showed too", [](auto&) {},
         [](auto& h) {
             auto a = h.reload();
             EXPECT_FALSE(a.handled);
             return a.commands;
         },
         {}},
        {"about:blank with no status page on its way is a page", [](auto&) {},
         [](auto& h) {
             auto c = h.committed("about:blank");
             EXPECT_TRUE(h.page_can_answer());
             return c;
         },
         {}},
        {"a page of another origin is shown but never tried again", [](auto&) {},
         [](auto& h) {
             auto c = h.committed("https://other.example/");
             EXPECT_TRUE(h.page_can_answer());
             (void)failing(h, kHome, refused());
             (void)h.committed("about:blank");
             return h.retry_due();
         },
         {"cancel retry", "load https://app.example/notes/2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ViewHealing h(kOrigin, kHome, true, kSeed);
        c.before(h);
        EXPECT_EQ(lines(c.input(h)), c.expect);
    }
}

// A refusal gets one immediate new load if the trust could be given again. A second refusal before
// a page has committed is then treated as an outage of kind Insecure.
TEST(ViewHealing, ARefusedTrustedCertificateIsTriedOncePerPage) {
    ViewHealing h(kOrigin, kHome, true, kSeed);
    // Works on the one healing above, so each call builds on the refusals before it.
    const auto refuse = [&](bool trust_given_again) {
        auto a = h.certificate_refused(std::string_view(kHome), trust_given_again,
                                       ViewProblem::Cause::CertificateUntrusted, "it is not signed by a trusted authority");
        EXPECT_TRUE(a.handled);
        return lines(a.commands);
    };
    const std::vector<std::string> again = {"INFO loading https://app.example/notes/2 again with the trusted certificate",
                                            "load https://app.example/notes/2"};
    // The wait is still the first one, so the extra load with the trusted certificate does not
    // count as an attempt on the schedule.
    const std::vector<std::string> insecure = {
        "WARN [view problem] refused the connection to https://app.example/notes/2: the certificate was refused: it is "
        "not signed by a trusted authority; trying again in " +
            seconds(first_wait()) + " s",
        "cancel retry", retry_in(first_wait()),
        "status Insecure https://app.example/notes/2 retry " + seconds(first_wait()) +
            "s (the certificate was refused: it is not signed by a trusted authority)"};
    EXPECT_EQ(refuse(true), again);
    EXPECT_EQ(refuse(true), insecure);  // the same page: the certificate's problem
    (void)h.committed(kHome);
    // The commit in between is what allows another try. Without it this refusal would again count
    // as the certificate's problem.
    EXPECT_EQ(refuse(true), again);  // a new page: once more
    // Trust given again makes no difference for another origin: its refusals are left to the view.
    EXPECT_FALSE(h.certificate_refused(std::string_view("https://other.example/"), true,
                                       ViewProblem::Cause::CertificateUntrusted, "x")
                     .handled);
}

// While none of the content is shown, a load of its own address that ends
// without an answer is an outage too: one the view gave up on by itself
// (cancelled, and no other load follows), and one with no answer in time.
TEST(ViewHealing, ALoadThatEndsWithoutAnAnswerFailsWhileNothingIsShown) {
    // Marked as cancelled and without a failure, so by itself it says nothing about the address;
    // the healing has to judge from what follows.
    const ViewHealing::LoadError cancelled{true, std::nullopt, "Load request cancelled"};
    // The detail appears twice, in the log line and on the status page, and is the only thing that
    // differs between a lost load and one without an answer in time.
    const auto outage = [](const std::string& detail) {
        return std::vector<std::string>{
            "WARN [view problem] could not reach https://app.example/notes/2: " + detail + "; trying again in " +
                seconds(first_wait()) + " s",
            "cancel retry", retry_in(first_wait()),
            "status Unreachable https://app.example/notes/2 retry " + seconds(first_wait()) + "s (" + detail + ")"};
    };
    const auto start = [](ViewHealing& h) { return lines(h.load_started(kHome)); };
    // Checks that the cancelled load is handled, and returns the lines so that a story can also
    // check that nothing was ordered yet.
    const auto cancel = [cancelled](ViewHealing& h) {
        auto answer = h.load_failed(std::string_view(kHome), cancelled, true);
        EXPECT_TRUE(answer.handled);
        return lines(answer.commands);
    };
    // A story plays its earlier steps itself and returns only the lines of its last one, which are
    // compared with expect.
    struct Case {
        const char* what;
        std::function<std::vector<std::string>(ViewHealing&)> story;
        std::vector<std::string> expect;
    };
    const std::vector<Case> cases = {
        {"given up on with nothing after it: lost once the grace is over",
         [&](ViewHealing& h) {
             // The path to a lost load: its start sets the 30 s answer timer, the cancellation
             // orders nothing, the finish with no other load going on starts the 500 ms grace, and
             // only when that runs out with still no load does the outage begin.
             EXPECT_EQ(start(h), std::vector<std::string>{"answer in 30000ms"});
             EXPECT_TRUE(cancel(h).empty());
             EXPECT_EQ(lines(h.load_finished(false)), std::vector<std::string>{"lost in 500ms"});
             return lines(h.lost_due(false));
         },
         outage("the load ended without an answer")},
        {"another load took its place at once: not lost",
         [&](ViewHealing& h) {
             (void)start(h);
             (void)cancel(h);
             // With another load going on, no grace is started, and a lost timer that fires all
             // the same finds nothing to do.
             EXPECT_TRUE(lines(h.load_finished(true)).empty());
             return lines(h.lost_due(false));
         },
         {}},
        {"the page started one within the grace: not lost",
         [&](ViewHealing& h) {
             (void)start(h);
             (void)cancel(h);
             (void)h.load_finished(false);
             // Here the grace was started, but its end is told that a load is going on, and that
             // alone keeps it from becoming an outage.
             return lines(h.lost_due(true));
         },
         {}},
        {"an attempt of the window's own within the grace: not lost",
         [&](ViewHealing& h) {
             (void)start(h);
             (void)cancel(h);
             (void)h.load_finished(false);
             (void)h.process_ended(ViewProblem::Cause::ProcessCrashed, "it crashed");
             // The reload is a new attempt and takes the place of the load that was being judged.
             // The grace of the old load must not end the new one, even though lost_due() is told
             // that no load is going on.
             EXPECT_EQ(lines(h.reload().commands),
                       (std::vector<std::string>{"cancel retry", "load https://app.example/notes/2"}));
             return lines(h.lost_due(false));
         },
         {}},
        {"stopped while a page is shown: no outage",
         [&](ViewHealing& h) {
             (void)h.committed(kHome);
             // With a page on show there is something to fall back on, so neither the answer timer
             // nor the grace is started.
             EXPECT_TRUE(start(h).empty());
             (void)cancel(h);
             EXPECT_TRUE(lines(h.load_finished(false)).empty());
             return lines(h.lost_due(false));
         },
         {}},
        {"a load of another origin is never waited on",
         [&](ViewHealing& h) { return lines(h.load_started("https://other.example/")); },
         {}},
        {"no answer in time",
         [&](ViewHealing& h) {
             (void)start(h);
             // Nothing has committed when the timer fires, so the wait itself is the failure; the
             // 30 s in its text match the 30000 ms the timer was started with.
             return lines(h.answer_due());
         },
         outage("no answer within 30 s")},
        {"an answer in time ends the wait",
         [&](ViewHealing& h) {
             (void)start(h);
             (void)h.committed(kHome);
             // The commit has ended the wait, so a timer that still fires must not turn a shown
             // page into an outage.
             return lines(h.answer_due());
         },
         {}},
        {"a load that finished ends the wait",
         [&](ViewHealing& h) {
             (void)start(h);
             (void)h.load_finished(false);
             // Once the load has finished, the short grace decides about it. If the answer timer
             // counted as well, the same load could fail twice.
             return lines(h.answer_due());
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ViewHealing h(kOrigin, kHome, true, kSeed);
        EXPECT_EQ(c.story(h), c.expect);
    }
    {
        SCOPED_TRACE("a failure with no answer is a timeout");
        ViewHealing h(kOrigin, kHome, true, kSeed);
        (void)start(h);
        const Commands commands = h.answer_due();
        // Both assertions guard the lines after them: back() needs at least one command, and the
        // last one must be the status page for its cause to mean anything.
        ASSERT_FALSE(commands.empty());
        ASSERT_EQ(commands.back().kind, HealCommand::Kind::ShowStatusPage);
        EXPECT_EQ(commands.back().problem.cause, ViewProblem::Cause::TimedOut);
    }
}

// The system may report a network again several times in a row: an attempt
// on its way is not cut short, and if it fails the next one goes at once.
TEST(ViewHealing, ANetworkChangeDuringAnAttemptMakesTheNextOneGoAtOnce) {
    ViewHealing h(kOrigin, kHome, true, kSeed);
    RetrySchedule schedule(kSeed);
    // No page of the window's own commits in this story, so the schedule is not reset here either.
    // One attempt puts it on the 4 s step, where the wait is between 2 s and 4 s.
    schedule.attempted();
    const ms after_one_attempt = schedule.next();
    (void)failing(h, kHome, refused());
    (void)h.committed("about:blank");
    // The first retry counts as an attempt. The network reports during it turn the next wait into
    // 0 ms, and the attempt that follows is not counted. When that one fails, the wait is
    // therefore still the one after a single attempt; had it been counted, the step would be 8 s
    // and the wait at least 4 s.
    run(h, {
        {"the timer fires", [](auto& v) { return v.retry_due(); }, {"cancel retry", "load https://app.example/notes/2"}},
        {"a network again: the attempt goes on", [](auto& v) { return v.network_changed(true); }, {}},
        {"and again", [](auto& v) { return v.network_changed(true); }, {}},
        {"it fails: the next at once", [](auto& v) { return failing(v, kHome, refused()); },
         {"cancel retry", "retry in 0ms", "status Unreachable https://app.example/notes/2 retry 0s (Connection refused)"}},
        {"shown", [](auto& v) { return v.committed("about:blank"); }, {}},
        {"off the schedule: it stays where it was",
         [](auto& v) { return v.retry_due(); }, {"cancel retry", "load https://app.example/notes/2"}},
        {"that one fails too", [](auto& v) { return failing(v, kHome, refused()); },
         {"cancel retry", retry_in(after_one_attempt),
          "status Unreachable https://app.example/notes/2 retry " + seconds(after_one_attempt) +
              "s (Connection refused)"}},
        {"shown again", [](auto& v) { return v.committed("about:blank"); }, {}},
        {"with no attempt on its way a network again tries at once",
         [](auto& v) { return v.network_changed(true); },
         {"INFO the network changed; trying https://app.example/notes/2 again", "cancel retry",
          "load https://app.example/notes/2"}},
    });
    {
        SCOPED_TRACE("once a status page stood in again: a network change tries at once, a second waits for it");
        ViewHealing g(kOrigin, kHome, true, kSeed);
        (void)g.committed(kHome);
        (void)failing(g, kHome, refused());
        (void)g.committed("about:blank");
        (void)g.process_ended(ViewProblem::Cause::ProcessCrashed, "it crashed");
        // The status page stood in: shown again, and the network then tries at once.
        (void)g.page_gone_told(t0);
        (void)g.committed("about:blank");
        // Only the last command is compared, since a log line and the cancelled retry come before
        // the load.
        EXPECT_EQ(lines(g.network_changed(true)).back(), "load https://app.example/notes/2");
        // The first report has already set an attempt going, so the second must not start that
        // load again.
        EXPECT_TRUE(lines(g.network_changed(true)).empty());
    }
}

}  // namespace
