// For whom a page's print request is, from the reports of its documents'
// print() calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/print_requests.h"

namespace {

using kiln::core::PrintRequests;
using Call = PrintRequests::Call;

// The first number tells frames apart and the second documents: kFrame and kFrameNext share 2 but
// have documents 2 and 4. The flag is true for the main document.
const Call kMain{1, 1, true};
const Call kFrame{2, 2, false};
const Call kOther{3, 3, false};
const Call kFrameNext{2, 4, false};  // the same frame's next document

// No call means the whole page is printed. kMain has no name here, so a request answered with the
// main document's call instead of nothing gives "?" and fails its step.
std::string name(const std::optional<Call>& call) {
    if (!call) return "page";
    if (*call == kFrame) return "frame";
    if (*call == kOther) return "other";
    if (*call == kFrameNext) return "frame-next";
    return "?";
}

struct Step {
    enum { Called, Returned, Request, Replaced } what;
    Call call{};              // Called, Returned
    const char* expect = "";  // Request
};

TEST(PrintRequests, Stories) {
    using S = Step;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A request that comes between a call's Called and Returned belongs to that call. A call that
    // returns without a request is held back, and may claim a later request that nobody reported.
    const std::vector<Case> cases = {
        {"a frame's call and its request; a request nobody reported is the page's",
         {{S::Called, kFrame}, {S::Request, {}, "frame"}, {S::Returned, kFrame}, {S::Request, {}, "page"}}},
        {"the main document's own call prints the page",
         {{S::Called, kMain}, {S::Request, {}, "page"}, {S::Returned, kMain}}},
        {"a call held back while its frame loads: the later request, unreported, is the frame's",
         {{S::Called, kFrame},
          {S::Returned, kFrame},
          {S::Called, kMain},
          {S::Request, {}, "page"},
          {S::Returned, kMain},
          {S::Request, {}, "frame"},
          {S::Request, {}, "page"}}},
        {"the same document held back twice is still the one",
         {{S::Called, kFrame}, {S::Returned, kFrame}, {S::Called, kFrame}, {S::Returned, kFrame},
          {S::Request, {}, "frame"}}},
        {"calls of two documents held back: either could come, so the page",
         {{S::Called, kFrame},
          {S::Returned, kFrame},
          {S::Called, kOther},
          {S::Returned, kOther},
          {S::Request, {}, "page"},
          {S::Request, {}, "page"}}},
        {"a frame's old and new documents are two",
         {{S::Called, kFrame}, {S::Returned, kFrame}, {S::Called, kFrameNext}, {S::Returned, kFrameNext},
          {S::Request, {}, "page"}}},
        {"a reported call goes first, a held one waits its turn",
         {{S::Called, kFrame},
          {S::Returned, kFrame},
          {S::Called, kOther},
          {S::Request, {}, "other"},
          {S::Returned, kOther},
          {S::Request, {}, "frame"}}},
        {"a call that never returned is superseded by the next, and its late return holds nothing",
         {{S::Called, kFrame}, {S::Called, kOther}, {S::Request, {}, "other"}, {S::Returned, kFrame},
          {S::Request, {}, "page"}}},
        {"a new main document forgets its frames' calls",
         {{S::Called, kFrame}, {S::Returned, kFrame}, {S::Called, kOther}, {S::Replaced}, {S::Request, {}, "page"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each story, so that a call held back in one cannot claim a request in the
        // next.
        PrintRequests requests;
        int i = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++i));
            switch (step.what) {
                case S::Called: requests.called(step.call); break;
                case S::Returned: requests.returned(step.call); break;
                // Asking changes the state: a held call is used up by the request it answers. In
                // the third story the first request after kMain returned gives the frame, and the
                // one after that gives the page. A call already answered is not held when it
                // returns, as the first story shows.
                case S::Request: EXPECT_EQ(name(requests.request().frame), step.expect); break;
                case S::Replaced: requests.replaced(); break;
            }
        }
    }
}

}  // namespace
