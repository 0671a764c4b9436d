// The find bar's "N of M": the web view's answers, in the order asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/find_count.h"

namespace {

using kiln::core::FindCount;
using Ask = FindCount::Ask;

// One step of a script: ask, or answer the oldest ask ("found N", "none"),
// or clear; then what the bar shows.
struct Step {
    enum Kind { Search, Next, Previous, Found, None, Clear } kind;
    // Only a Found step reads this. The other kinds carry 0 as filler.
    unsigned count = 0;
    std::string shows;
};

// The answers carry no mark of the question they belong to, so a script's order of steps is what
// pairs them: a Found or None goes to the oldest ask still open.
void run(FindCount& count, const Step& step) {
    switch (step.kind) {
        case Step::Search: count.asked(Ask::Search); break;
        case Step::Next: count.asked(Ask::Next); break;
        case Step::Previous: count.asked(Ask::Previous); break;
        case Step::Found: count.found(step.count); break;
        case Step::None: count.not_found(); break;
        case Step::Clear: count.clear(); break;
    }
}

TEST(FindCount, CountsFromTheFirstMatchFoundAndWrapsBothWays) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the first script the search's answer sets the total to 3, and each later Found carries 1
    // without changing it. The position moves 1, 2, 3, then wraps to 1; going back it wraps from 1
    // to 3, then 2. The text moves when the answer comes, not when the step is asked.
    const std::vector<Case> cases = {
        {"three matches, forward round and back round",
         {{Step::Search, 0, ""}, {Step::Found, 3, "1 of 3"},
          {Step::Next, 0, "1 of 3"}, {Step::Found, 1, "2 of 3"},
          {Step::Next, 0, "2 of 3"}, {Step::Found, 1, "3 of 3"},
          {Step::Next, 0, "3 of 3"}, {Step::Found, 1, "1 of 3"},
          {Step::Previous, 0, "1 of 3"}, {Step::Found, 1, "3 of 3"},
          {Step::Previous, 0, "3 of 3"}, {Step::Found, 1, "2 of 3"}}},
        {"one match stays 1 of 1",
         {{Step::Search, 0, ""}, {Step::Found, 1, "1 of 1"}, {Step::Next, 0, "1 of 1"}, {Step::Found, 1, "1 of 1"}}},
        {"none, then a text that is there",
         {{Step::Search, 0, ""}, {Step::None, 0, "No matches"}, {Step::Search, 0, ""}, {Step::Found, 2, "1 of 2"}}},
        {"past the limit (the view answers G_MAXUINT)",
         {{Step::Search, 0, ""}, {Step::Found, 4294967295u, "1 of 1000+"}, {Step::Previous, 0, "1 of 1000+"},
          {Step::Found, 1, "1000 of 1000+"}}},
        {"steps asked before the search is answered count after it",
         {{Step::Search, 0, ""}, {Step::Next, 0, ""}, {Step::Next, 0, ""}, {Step::Found, 4, "1 of 4"},
          {Step::Found, 1, "2 of 4"}, {Step::Found, 1, "3 of 4"}}},
        {"typed on: the last search's answer is the one that stays",
         {{Step::Search, 0, ""}, {Step::Search, 0, ""}, {Step::Found, 9, "1 of 9"}, {Step::Found, 2, "1 of 2"}}},
        {"cleared: late answers show nothing, answers beyond them are still read",
         {{Step::Search, 0, ""}, {Step::Next, 0, ""}, {Step::Clear, 0, ""}, {Step::Found, 5, ""}, {Step::Found, 1, ""},
          {Step::Search, 0, ""}, {Step::Found, 3, "1 of 3"}}},
        {"an answer nobody asked for changes nothing", {{Step::Found, 3, ""}, {Step::None, 0, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new counter for each case, because asks left open by one script would take the answers
        // of the next.
        FindCount count;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            run(count, c.steps[i]);
            // The text is compared after each step, not just at the end, so a label that changes
            // too early, at the ask, fails at that step's index.
            EXPECT_EQ(count.text(), c.steps[i].shows) << "after step " << i;
        }
    }
}

}  // namespace
