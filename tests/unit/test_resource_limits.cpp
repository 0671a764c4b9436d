// The limits the web engine cannot start under: refused with a sentence that
// names the limit, its value and the need; anything it runs under passes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/resource_limits.h"

namespace {

using kiln::core::AddressSpaceFacts;
using kiln::core::EngineNeeds;
using kiln::core::TaskFacts;

constexpr std::uint64_t kMiB = 1ull << 20;
// The 64-bit type matters: 64 * kGiB is 2^36, which 32 bits cannot hold.
constexpr std::uint64_t kGiB = 1ull << 30;

TEST(ResourceLimits, AddressSpaceAgainstWhatIsMappedAndWhatTheEngineReserves) {
    // Taken from the code under test, so the boundaries below move with its figures.
    const EngineNeeds needs = kiln::core::engine_needs();
    const std::uint64_t mapped = 700 * kMiB;
    // The least limit that passes without engine options: what is mapped already plus both
    // reservations. One byte less is refused.
    const std::uint64_t with_code = mapped + needs.heap_reservation + needs.code_reservation;
    const struct {
        const char* name;
        std::optional<std::uint64_t> limit;
        // When set, the code reservation is not counted: with_code - 1 then passes, but one byte
        // under mapped plus the heap reservation is still refused.
        bool engine_options;
        bool refused;
    } cases[] = {
        {"unlimited", std::nullopt, false, false},
        {"4 GiB", 4 * kGiB, false, true},
        {"one byte short", with_code - 1, false, true},
        {"exactly enough", with_code, false, false},
        {"plenty", 64 * kGiB, false, false},
        // The engine's own options may leave the code area out.
        {"short of the code area, options set", with_code - 1, true, false},
        {"short of the heap, options set", mapped + needs.heap_reservation - 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto problem =
            kiln::core::address_space_problem(AddressSpaceFacts{c.limit, mapped, c.engine_options}, needs, "Prod");
        // On a mismatch this prints the unexpected refusal, or nothing if a refusal was missing.
        ASSERT_EQ(problem.has_value(), c.refused) << problem.value_or("");
        // The unlimited case leaves here, so the limit can be dereferenced below.
        if (!problem) continue;
        EXPECT_NE(problem->find("Prod cannot start"), std::string::npos) << *problem;
        EXPECT_NE(problem->find("RLIMIT_AS"), std::string::npos) << *problem;
        EXPECT_NE(problem->find(kiln::core::size_text(*c.limit)), std::string::npos) << *problem;
    }
    const auto four = kiln::core::address_space_problem(AddressSpaceFacts{4 * kGiB, mapped, false}, needs, "Prod");
    ASSERT_TRUE(four);
    EXPECT_NE(four->find("limited to 4.0 GiB"), std::string::npos) << *four;
    // The need in the message is the whole sum, what is mapped included, and not just the
    // reservations.
    EXPECT_NE(four->find("needs at least " + kiln::core::size_text(with_code)), std::string::npos) << *four;
}

TEST(ResourceLimits, TasksAgainstTheEngineAndTheUsersOtherThreads) {
    const EngineNeeds needs = kiln::core::engine_needs();
    const struct {
        const char* name;
        std::optional<std::uint64_t> limit;
        // Added to the engine's own need: with a limit of needs.tasks + 10, ten others leave just
        // enough room and eleven leave one task too few.
        std::uint64_t others;
        bool refused;
    } cases[] = {
        {"unlimited or not enforced", std::nullopt, 5000, false},
        {"20, nothing else running", 20, 0, true},
        {"just enough", needs.tasks, 0, false},
        {"enough alone, not with the others", needs.tasks + 10, 11, true},
        {"enough with the others", needs.tasks + 10, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto problem = kiln::core::task_problem(TaskFacts{c.limit, c.others}, needs, "Prod");
        ASSERT_EQ(problem.has_value(), c.refused) << problem.value_or("");
        if (!problem) continue;
        EXPECT_NE(problem->find("RLIMIT_NPROC"), std::string::npos) << *problem;
        EXPECT_NE(problem->find("limited to " + std::to_string(*c.limit)), std::string::npos) << *problem;
        EXPECT_NE(problem->find("needs " + std::to_string(needs.tasks)), std::string::npos) << *problem;
        // The sentence mentions what is running already exactly when there is something; with
        // others at 0 it must be left out.
        EXPECT_EQ(problem->find("running already") != std::string::npos, c.others != 0) << *problem;
    }
}

}  // namespace
