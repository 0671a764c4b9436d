// How a window heals its view: the reload budget after the page's process
// ended, and the waits between attempts to reach an address.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// Each wait is its step (2 s doubled after every attempt, at most a minute)
// less a random part of up to half of it: never longer than the step, never
// shorter than half of it, and spread over that whole range across windows.
TEST(RetrySchedule, WaitsWithinEachStepAndSpreadAcrossWindows) {
    using ms = std::chrono::milliseconds;
    const std::vector<ms> steps = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
    struct Case {
        const char* name;
        ms first, longest;
        std::vector<ms> steps;
    };
    const std::vector<Case> cases = {
        {"the window's schedule", 2s, 60s, steps},
        {"a short one", 100ms, 300ms, {100ms, 200ms, 300ms, 300ms}},
        {"a cap below the first step: the first step", 5s, 1s, {5s, 5s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For each step, the shortest and longest wait over many windows.
        std::vector<ms> shortest(c.steps.size(), ms::max()), longest(c.steps.size(), ms::zero());
        for (std::uint64_t seed = 1; seed <= 500; ++seed) {
            RetrySchedule schedule(seed, c.first, c.longest);
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                const ms wait = schedule.next();
                ASSERT_EQ(schedule.step(), c.steps[i]) << "seed " << seed << ", attempt " << i;
                ASSERT_LE(wait, c.steps[i]) << "seed " << seed << ", attempt " << i;
                ASSERT_GE(wait, c.steps[i] / 2) << "seed " << seed << ", attempt " << i;
                // Asking again without an attempt in between keeps the wait.
                ASSERT_EQ(schedule.next(), wait);
                shortest[i] = std::min(shortest[i], wait);
                longest[i] = std::max(longest[i], wait);
                schedule.attempted();
            }
        }
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("attempt " + std::to_string(i));
            EXPECT_LT(shortest[i], c.steps[i] / 2 + c.steps[i] / 20);
            EXPECT_GT(longest[i], c.steps[i] - c.steps[i] / 20);
        }
    }
}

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
