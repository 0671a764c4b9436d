// How a window heals its view: the reload budget after the page's process
// ended, and the waits between attempts to reach an address.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/view_health.h"

namespace {

using namespace std::chrono_literals;
using kiln::core::ReloadBudget;
using kiln::core::RetrySchedule;

TEST(ReloadBudget, ThreeReloadsWithinAnyMinute) {
    const auto t0 = ReloadBudget::Clock::time_point{} + 1h;
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> at;  // each ending, from t0
        std::vector<bool> reloads;
    };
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
        for (const auto at : c.at) got.push_back(budget.take(t0 + at));
        EXPECT_EQ(got, c.reloads);
    }
}

TEST(RetrySchedule, DoublesFromTwoSecondsToAMinuteAndStartsOverOnSuccess) {
    RetrySchedule schedule;
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 8; ++i) {
        waits.push_back(schedule.next());
        // Asking again without an attempt in between keeps the wait.
        EXPECT_EQ(schedule.next(), waits.back());
        schedule.attempted();
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
    schedule.reset();
    EXPECT_EQ(schedule.next(), 2s);
}

}  // namespace

namespace {

// Only the window's own origin is healed and tried again: the same host on
// another port, or over another scheme, is another site.
TEST(ViewHealth, OnlyTheOwnOriginIsHealed) {
    struct Case {
        const char* origin;
        const char* uri;
        bool own;
    };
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
        SCOPED_TRACE(std::string(c.origin) + " " + c.uri);
        EXPECT_EQ(kiln::core::on_origin(c.origin, c.uri), c.own);
    }
}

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
    for (const auto& c : cases) EXPECT_EQ(kiln::core::page_memory_ceiling_mib(c.physical), c.mib) << c.physical;
}

}  // namespace

namespace {

using kiln::Level;
using kiln::ViewProblem;
using kiln::core::HealCommand;
using kiln::core::ViewHealing;
using Commands = ViewHealing::Commands;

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
    std::vector<std::string> out;
    for (const HealCommand& c : commands) {
        switch (c.kind) {
            case HealCommand::Kind::Load: out.push_back("load " + c.address); break;
            case HealCommand::Kind::ShowStatusPage: {
                std::string text = std::string("status ") + kind_name(c.problem.kind) + " " + c.problem.address;
                if (c.problem.retry_in) text += " retry " + std::to_string(c.problem.retry_in->count()) + "s";
                out.push_back(text + " (" + c.problem.detail + ")");
                break;
            }
            case HealCommand::Kind::StartRetry: out.push_back("retry in " + std::to_string(c.wait.count()) + "ms"); break;
            case HealCommand::Kind::CancelRetry: out.push_back("cancel retry"); break;
            case HealCommand::Kind::TellPageGone: out.push_back("page gone"); break;
            case HealCommand::Kind::Log:
                out.push_back(std::string(kiln::level_word(c.line.level)) +
                              (c.line.limit_kind.empty() ? "" : " [" + c.line.limit_kind + "]") + " " + c.line.text);
                break;
        }
    }
    return out;
}

constexpr const char* kOrigin = "https://app.example";
constexpr const char* kHome = "https://app.example/notes/2";

ViewHealing::LoadError refused() {
    return {false, ViewHealing::Failure{ViewProblem::Kind::Unreachable, ViewProblem::Cause::ConnectionRefused},
            "Connection refused"};
}

const auto t0 = ViewHealing::Clock::time_point{} + std::chrono::hours(1);

// One step of a story: what the view reports, and what the healing does.
struct Step {
    const char* what;
    std::function<Commands(ViewHealing&)> input;
    std::vector<std::string> expect;
};

void run(ViewHealing& healing, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(lines(step.input(healing)), step.expect);
    }
}

Commands failing(ViewHealing& h, const char* uri, ViewHealing::LoadError error, bool network = true) {
    auto answer = h.load_failed(std::string_view(uri), error, network);
    EXPECT_TRUE(answer.handled);
    return answer.commands;
}

TEST(ViewHealing, AnOutageShowsTheStatusPageAndTriesAgainEverFurtherApart) {
    ViewHealing h(kOrigin, kHome, true);
    run(h, {
        {"the page shows", [](auto& v) { return v.committed(kHome); }, {"cancel retry"}},
        {"its address stops answering", [](auto& v) { return failing(v, kHome, refused()); },
         {"WARN [view problem] could not reach https://app.example/notes/2: Connection refused; trying again in 2 s",
          "cancel retry", "retry in 2000ms",
          "status Unreachable https://app.example/notes/2 retry 2s (Connection refused)"}},
    });
    EXPECT_TRUE(h.own_page_pending());
    run(h, {
        {"the status page commits", [](auto& v) { return v.committed("about:blank"); }, {}},
        {"the timer fires", [](auto& v) { return v.retry_due(); }, {"cancel retry", "load https://app.example/notes/2"}},
        {"the same outage: no new line, a longer wait", [](auto& v) { return failing(v, kHome, refused()); },
         {"cancel retry", "retry in 4000ms",
          "status Unreachable https://app.example/notes/2 retry 4s (Connection refused)"}},
        {"shown again", [](auto& v) { return v.committed("about:blank"); }, {}},
    });
    EXPECT_TRUE(h.shows_unreachable());
    EXPECT_FALSE(h.page_can_answer());
    run(h, {
        {"a manual reload keeps the schedule", [](auto& v) { return v.reload().commands; },
         {"cancel retry", "load https://app.example/notes/2"}},
        {"it answers", [](auto& v) { return v.committed(kHome); },
         {"INFO https://app.example answers again", "cancel retry"}},
        {"the next outage starts from the first wait", [](auto& v) { return failing(v, kHome, refused()); },
         {"WARN [view problem] could not reach https://app.example/notes/2: Connection refused; trying again in 2 s",
          "cancel retry", "retry in 2000ms",
          "status Unreachable https://app.example/notes/2 retry 2s (Connection refused)"}},
    });
    EXPECT_TRUE(h.own_page_pending());
}

TEST(ViewHealing, OnlyOutagesOfItsOwnOriginCount) {
    struct Case {
        const char* what;
        const char* uri;
        ViewHealing::LoadError error;
        bool network;
        bool handled;
        std::vector<std::string> expect;
    };
    const ViewHealing::Failure dns{ViewProblem::Kind::Unreachable, ViewProblem::Cause::HostNotFound};
    const std::vector<Case> cases = {
        {"stopped on purpose: nothing of the view's over it", kHome, {true, std::nullopt, "cancelled"}, true, true, {}},
        {"stopped by policy: the view's own way", kHome, {false, std::nullopt, "policy"}, true, false, {}},
        {"another port is another site", "https://app.example:8443/", refused(), true, false, {}},
        {"another scheme too", "http://app.example/", refused(), true, false, {}},
        {"without a network it says so", kHome, {false, dns, "no such host"}, false, true,
         {"WARN [view problem] could not reach https://app.example/notes/2: no such host; trying again in 2 s",
          "cancel retry", "retry in 2000ms", "status Unreachable https://app.example/notes/2 retry 2s (no such host)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ViewHealing h(kOrigin, kHome, true);
        auto answer = h.load_failed(std::string_view(c.uri), c.error, c.network);
        EXPECT_EQ(answer.handled, c.handled);
        EXPECT_EQ(lines(answer.commands), c.expect);
        if (c.network == false) {
            ASSERT_EQ(answer.commands.back().kind, HealCommand::Kind::ShowStatusPage);
            EXPECT_EQ(answer.commands.back().problem.cause, ViewProblem::Cause::NoNetwork);
        }
    }
    ViewHealing h(kOrigin, kHome, true);
    EXPECT_FALSE(h.load_failed(std::nullopt, refused(), true).handled);
}

TEST(ViewHealing, AnEndedProcessIsReloadedThreeTimesAMinuteThenTheStatusPage) {
    ViewHealing h(kOrigin, kHome, true);
    (void)h.committed("https://app.example/notes/5");
    const std::vector<std::string> reload = {"INFO loading https://app.example/notes/5 again",
                                             "load https://app.example/notes/5"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines(h.process_ended(ViewProblem::Cause::ProcessCrashed, "it crashed")),
                  (std::vector<std::string>{"WARN the page's process ended: it crashed", "page gone"}));
        EXPECT_FALSE(h.page_can_answer());
        EXPECT_EQ(lines(h.page_gone_told(t0 + std::chrono::seconds(i))), reload);
        EXPECT_TRUE(h.reload().handled);  // already loading it again
        (void)h.committed("https://app.example/notes/5");
        EXPECT_TRUE(h.page_can_answer());
    }
    (void)h.process_ended(ViewProblem::Cause::ProcessOutOfMemory, "it used more memory than allowed");
    EXPECT_EQ(lines(h.page_gone_told(t0 + std::chrono::seconds(10))),
              (std::vector<std::string>{
                  "WARN not loading https://app.example/notes/5 again by itself: its process ended too often; "
                  "showing the error page",
                  "status Crashed https://app.example/notes/5 (it used more memory than allowed)"}));
    (void)h.committed("about:blank");
    EXPECT_FALSE(h.shows_unreachable());
    // Its way back is a reload, which never fires by itself.
    EXPECT_EQ(lines(h.network_changed(true)), std::vector<std::string>{});
    EXPECT_EQ(lines(h.reload().commands),
              (std::vector<std::string>{"cancel retry", "load https://app.example/notes/5"}));
    (void)h.committed("https://app.example/notes/5");
    // A minute after the first ending there is room again.
    (void)h.process_ended(ViewProblem::Cause::ProcessCrashed, "it crashed");
    EXPECT_EQ(lines(h.page_gone_told(t0 + std::chrono::seconds(61))), reload);
}

TEST(ViewHealing, WhatThePageGoneAnswerDependsOn) {
    {
        SCOPED_TRACE("the application reloaded while it heard of it: nothing more");
        ViewHealing h(kOrigin, kHome, true);
        (void)h.committed(kHome);
        (void)h.process_ended(ViewProblem::Cause::ProcessEnded, "it was ended on request");
        EXPECT_EQ(lines(h.reload().commands), (std::vector<std::string>{"cancel retry", "load " + std::string(kHome)}));
        EXPECT_EQ(lines(h.page_gone_told(t0)), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("a status page stood in for the page: it is shown again");
        ViewHealing h(kOrigin, kHome, true);
        (void)failing(h, kHome, refused());
        (void)h.committed("about:blank");
        (void)h.process_ended(ViewProblem::Cause::ProcessCrashed, "it crashed");
        EXPECT_EQ(lines(h.page_gone_told(t0)),
                  std::vector<std::string>{"status Unreachable https://app.example/notes/2 retry 2s (Connection refused)"});
        EXPECT_TRUE(h.own_page_pending());
    }
    {
        SCOPED_TRACE("without status pages the window only tries again");
        ViewHealing h(kOrigin, kHome, false);
        EXPECT_EQ(lines(failing(h, kHome, refused())),
                  (std::vector<std::string>{"WARN [view problem] could not reach https://app.example/notes/2: "
                                            "Connection refused; trying again in 2 s",
                                            "cancel retry", "retry in 2000ms"}));
        EXPECT_FALSE(h.own_page_pending());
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

TEST(ViewHealing, NetworkChangesReloadsAndBlankPages) {
    struct Case {
        const char* what;
        std::function<void(ViewHealing&)> before;
        std::function<Commands(ViewHealing&)> input;
        std::vector<std::string> expect;
    };
    const auto own_unreachable = [](ViewHealing& h) {
        (void)failing(h, kHome, refused());
        (void)h.committed("about:blank");
    };
    const std::vector<Case> cases = {
        {"a network again: tried at once", own_unreachable, [](auto& h) { return h.network_changed(true); },
         {"INFO the network changed; trying https://app.example/notes/2 again", "cancel retry",
          "load https://app.example/notes/2"}},
        {"a network gone: nothing", own_unreachable, [](auto& h) { return h.network_changed(false); }, {}},
        {"a page on show: nothing", [](auto& h) { (void)h.committed(kHome); },
         [](auto& h) { return h.network_changed(true); }, {}},
        {"a reload of a page is the view's own", [](auto& h) { (void)h.committed(kHome); },
         [](auto& h) {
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
        ViewHealing h(kOrigin, kHome, true);
        c.before(h);
        EXPECT_EQ(lines(c.input(h)), c.expect);
    }
}

TEST(ViewHealing, ARefusedTrustedCertificateIsTriedOncePerPage) {
    ViewHealing h(kOrigin, kHome, true);
    const auto refuse = [&](bool trust_given_again) {
        auto a = h.certificate_refused(std::string_view(kHome), trust_given_again,
                                       ViewProblem::Cause::CertificateUntrusted, "it is not signed by a trusted authority");
        EXPECT_TRUE(a.handled);
        return lines(a.commands);
    };
    const std::vector<std::string> again = {"INFO loading https://app.example/notes/2 again with the trusted certificate",
                                            "load https://app.example/notes/2"};
    const std::vector<std::string> insecure = {
        "WARN [view problem] refused the connection to https://app.example/notes/2: the certificate was refused: it is "
        "not signed by a trusted authority; trying again in 2 s",
        "cancel retry", "retry in 2000ms",
        "status Insecure https://app.example/notes/2 retry 2s (the certificate was refused: it is not signed by a "
        "trusted authority)"};
    EXPECT_EQ(refuse(true), again);
    EXPECT_EQ(refuse(true), insecure);  // the same page: the certificate's problem
    (void)h.committed(kHome);
    EXPECT_EQ(refuse(true), again);  // a new page: once more
    EXPECT_FALSE(h.certificate_refused(std::string_view("https://other.example/"), true,
                                       ViewProblem::Cause::CertificateUntrusted, "x")
                     .handled);
}

}  // namespace
