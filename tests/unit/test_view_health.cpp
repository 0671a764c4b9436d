// How a window heals its view: the reload budget after the page's process
// ended, and the waits between attempts to reach an address.
#include <gtest/gtest.h>

#include <chrono>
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
