// What a window remembers about its main frame's loads between the web
// view's reports, and how it answers them, against a recording handler.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/navigation_book.h"

namespace {

using kiln::NavigationFrame;
using kiln::NavigationVerdict;
using kiln::core::NavigationBook;
using Leave = NavigationBook::Leave;

// A recording World plays the window around a book: the tests report a load's steps in a chosen
// order, then compare the book's decision, the questions it put to the handler and the lines it
// logged. Order matters, since a book carries state from one report to the next: whether a load
// was handed over, the first address behind a resource token, the last page allowed and the
// decision a leave question will use. The questions are drained between phases so that a
// comparison covers one phase only. kStart is the address a new book falls back on until a page
// has been allowed.
constexpr const char* kStart = "https://app.example/";

const char* frame_name(NavigationFrame frame) {
    switch (frame) {
        case NavigationFrame::Main: return "main";
        case NavigationFrame::Sub: return "sub";
        case NavigationFrame::Unknown: return "unknown";
    }
    return "?";
}

// The handler: the app's origin anywhere; other sites, about: and data: only
// in frames; everything else nowhere. Each question is recorded.
struct World {
    std::vector<std::string> asked;
    std::vector<std::string> log;
    bool own_page = false;
    // The callbacks capture this, so they use this World's vectors and its current own_page; a
    // World must therefore stay where it was built.
    NavigationBook book{[this](const kiln::NavigationRequest& r) { return judge(r); }, [this] { return own_page; },
                        kStart, [this](const kiln::core::LogLine& line) {
                            log.push_back(std::string(kiln::level_word(line.level)) + " " + line.text);
                        }};
    const int resource = 0;  // a main resource's token
    // Two separate members have different addresses, and that is what makes them two tokens; their
    // equal values play no part.
    const int other_resource = 0;

    NavigationVerdict judge(const kiln::NavigationRequest& r) {
        asked.push_back(std::string(frame_name(r.frame)) + (r.new_window ? " new " : " ") + r.target.serialized);
        const bool app = r.target.serialized.rfind("https://app.example/", 0) == 0;
        const bool frame_only = r.target.scheme == "about" || r.target.scheme == "data" ||
                                (r.target.scheme == "https" && !app);
        if (app) return NavigationVerdict::Allow;
        if (!frame_only) return NavigationVerdict::Cancel;
        return r.frame == NavigationFrame::Unknown ? NavigationVerdict::LoadInSubFrame : NavigationVerdict::Cancel;
    }
    // Empties the list as it returns it, so the next comparison sees only the questions asked
    // since.
    std::vector<std::string> take_asked() { return std::exchange(asked, {}); }
};

// The handler is asked twice about one address: with the frame Unknown, LoadInSubFrame lets the
// load go ahead; as Main, Cancel stops it. From then until the next load_started the load counts
// as handed over, and its response, failure and redirect are answered without a question.
TEST(NavigationBook, ALoadOnlyAFrameMayMakeIsJudgedAgainOnceItsFrameIsKnown) {
    World w;
    const void* res = &w.resource;
    // Another site: goes ahead until its frame is known.
    EXPECT_TRUE(w.book.navigation_action("https://other.example/x"));
    w.book.load_changed();
    w.book.load_started();
    EXPECT_TRUE(w.book.main_resource_started(res, "https://other.example/x", false));  // stopped: handed over
    EXPECT_EQ(w.take_asked(), (std::vector<std::string>{"unknown https://other.example/x", "main https://other.example/x"}));
    // Its later reports are not asked about again.
    EXPECT_FALSE(w.book.main_frame_response(res, "https://other.example/x"));
    EXPECT_TRUE(w.book.load_failed(res, std::string_view("https://other.example/x"), false,
                                   NavigationBook::LoadError::Other, false));
    EXPECT_EQ(w.take_asked(), std::vector<std::string>{});
    // A redirect of that load is its own too.
    EXPECT_FALSE(w.book.main_frame_response(res, "https://elsewhere.example/"));
    EXPECT_EQ(w.take_asked(), std::vector<std::string>{});

    // The page's process stopped it before it was sent: the view must not stop.
    w.book.load_started();
    // The token is the same as before, yet the handler is asked again, because load_started ended
    // the handed-over load.
    EXPECT_FALSE(w.book.main_resource_started(res, "https://other.example/y", true));
    w.book.request_stopped_in_page(res, "https://other.example/y");  // once per load
    EXPECT_EQ(w.take_asked(), std::vector<std::string>{"main https://other.example/y"});
    // Both reports of the stop gave one line between them, and the earlier load, stopped by the
    // view, gave none.
    EXPECT_EQ(w.log, std::vector<std::string>{"INFO stopped a main-frame request to another origin before it was sent"});
    EXPECT_TRUE(w.book.load_failed(res, std::string_view("kiln-stopped:"), false, NavigationBook::LoadError::Other, true));
}

TEST(NavigationBook, AResponseShowsOnlyWhenItsStartAndItsEndAreAllowed) {
    struct Case {
        const char* what;
        const char* first;
        const char* response;
        bool shows;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {"the app's own page", "https://app.example/a", "https://app.example/a", true, {"main https://app.example/a"}},
        {"redirected within the app", "https://app.example/a", "https://app.example/b", true,
         {"main https://app.example/a", "main https://app.example/b"}},
        {"another site that redirects back into the app", "https://other.example/", "https://app.example/b", false,
         {"main https://other.example/"}},
        {"the app redirecting away", "https://app.example/a", "https://other.example/", false,
         {"main https://app.example/a", "main https://other.example/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        const void* res = &w.resource;
        w.book.load_started();
        // Allowed at its start (an app address), or refused and handed over.
        (void)w.book.main_resource_started(res, "https://app.example/a", false);
        w.take_asked();
        w.book.load_started();
        // The first address is what the resource names, whatever came first.
        w.book.resource_gone(res);
        (void)w.book.main_resource_started(&w.other_resource, c.first, false);
        // The start has just asked about c.first; dropping that here leaves the lists in the cases
        // to cover the response alone.
        w.take_asked();
        w.book.load_started();  // a new load: nothing handed over
        // load_started clears the handed-over state but not the token's first address, which is
        // why c.first is still judged here.
        EXPECT_EQ(w.book.main_frame_response(&w.other_resource, c.response), c.shows);
        EXPECT_EQ(w.take_asked(), c.asked);
    }
    // A token no longer current names no first address.
    World w;
    (void)w.book.main_resource_started(&w.resource, "https://other.example/", false);
    w.book.resource_gone(&w.resource);
    w.book.load_started();
    w.take_asked();
    EXPECT_TRUE(w.book.main_frame_response(&w.resource, "https://app.example/"));
    EXPECT_EQ(w.take_asked(), std::vector<std::string>{"main https://app.example/"});
}

// load_failed asks the handler only when the load has not committed and its error is one other
// than StoppedOnPurpose. A refusal returns true and keeps the page; false leaves the failure to
// the view.
TEST(NavigationBook, AFailedLoadShowsTheViewsErrorOnlyForWhatTheHandlerAllows) {
    using Error = NavigationBook::LoadError;
    struct Case {
        const char* what;
        const char* uri;
        bool after_commit;
        std::optional<Error> error;
        bool keeps_page;
        bool asked;
    };
    const std::vector<Case> cases = {
        {"the app's own address: the error page", "https://app.example/", false, Error::Other, false, true},
        {"a refused address: the page stays", "mailto:x@example.org", false, Error::Other, true, true},
        {"stopped on purpose: dealt with already", "mailto:x@example.org", false, Error::StoppedOnPurpose, false, false},
        {"failed once shown", "mailto:x@example.org", true, Error::Other, false, false},
        {"no error", "mailto:x@example.org", false, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        // A null token and a new World leave no earlier load to answer from, so the result rests
        // on the address, the commit flag and the error.
        EXPECT_EQ(w.book.load_failed(nullptr, std::string_view(c.uri), c.after_commit, c.error, false), c.keeps_page);
        EXPECT_EQ(w.take_asked().size(), c.asked ? 1u : 0u);
    }
    World w;
    // An address that does not parse is refused, and said so.
    EXPECT_TRUE(w.book.load_failed(nullptr, std::nullopt, false, Error::Other, false));
    ASSERT_EQ(w.log.size(), 1u);
    EXPECT_EQ(w.log[0].rfind("WARN refused a navigation to an unreadable URL: ", 0), 0u) << w.log[0];
    EXPECT_TRUE(w.take_asked().empty());
}

// committed returns the address to load in place of a refused document, or nothing when the
// document may stay. An allowed commit becomes the next fallback: the first refusal gives kStart,
// the one after /notes gives /notes.
TEST(NavigationBook, AnUnjudgedDocumentTheHandlerRefusesGivesWayToTheLastAllowed) {
    World w;
    w.book.load_started();
    // An about: document commits without a request: judged now.
    EXPECT_EQ(w.book.committed("about:blank"), std::optional<std::string>(kStart));
    EXPECT_EQ(w.log, std::vector<std::string>{
                         "WARN a page the navigation handler refused was shown; loading https://app.example/ again"});
    w.book.load_started();
    EXPECT_EQ(w.book.committed("https://app.example/notes"), std::nullopt);
    w.book.load_started();
    EXPECT_EQ(w.book.committed("data:text/html,x"), std::optional<std::string>("https://app.example/notes"));
    // Judged already as the main frame's: not asked again.
    w.take_asked();
    w.book.load_started();
    (void)w.book.main_resource_started(&w.resource, "https://app.example/more", false);
    EXPECT_EQ(w.book.committed("https://app.example/more"), std::nullopt);
    // The one question came from main_resource_started; a second would mean that the commit asked
    // again.
    EXPECT_EQ(w.take_asked().size(), 1u);
    // The window's own status page is nobody's navigation.
    w.own_page = true;
    w.book.load_started();
    // The same address was refused at the top of this test; with own_page set it passes without a
    // question.
    EXPECT_EQ(w.book.committed("about:blank"), std::nullopt);
    EXPECT_TRUE(w.book.navigation_action("about:blank"));
    EXPECT_TRUE(w.take_asked().empty());
}

// navigation_action lets the load go ahead in all four cases; what differs is the decision it
// leaves behind, which the first leave_confirmation uses up. For about:blank the Unknown question
// is followed by one as Main, and the Cancel to that gives Stay.
TEST(NavigationBook, TheLeaveConfirmationFollowsTheLastDecision) {
    struct Case {
        const char* what;
        const char* uri;
        bool report_between;  // another load report before the question
        Leave leave;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {"the app's own link: the user's question", "https://app.example/x", false, Leave::PassOn,
         {"unknown https://app.example/x"}},
        {"a load only to learn its frame: left silently", "https://other.example/", false, Leave::Confirm,
         {"unknown https://other.example/"}},
        {"an about: load that cannot be stopped: stays unless allowed", "about:blank", false, Leave::Stay,
         {"unknown about:blank", "main about:blank"}},
        {"any load report in between: the user's question", "https://other.example/", true, Leave::PassOn,
         {"unknown https://other.example/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        EXPECT_TRUE(w.book.navigation_action(c.uri));
        if (c.report_between) w.book.load_changed();
        EXPECT_EQ(w.book.leave_confirmation(), c.leave);
        EXPECT_EQ(w.book.leave_confirmation(), Leave::PassOn);  // spent
        // Drained after both leave questions, so it also shows that the second asked the handler
        // nothing.
        EXPECT_EQ(w.take_asked(), c.asked);
    }
    World w;
    EXPECT_FALSE(w.book.navigation_action("file:///etc/passwd"));
}

// Both calls ask as Main with new_window set, so a site the handler allows only in frames gets no
// address back.
TEST(NavigationBook, NewWindowsLoadInThisViewWhenTheMainFrameMayShowThem) {
    World w;
    EXPECT_EQ(w.book.new_window("https://app.example/n"), std::optional<std::string>("https://app.example/n"));
    EXPECT_EQ(w.book.new_window("https://other.example/"), std::nullopt);
    EXPECT_EQ(w.book.create("https://app.example/m"), std::optional<std::string>("https://app.example/m"));
    // Neither the empty address nor about:blank reaches the handler: the list below has three
    // questions for five calls.
    EXPECT_EQ(w.book.create(""), std::nullopt);
    EXPECT_EQ(w.book.create("about:blank"), std::nullopt);
    EXPECT_EQ(w.take_asked(), (std::vector<std::string>{"main new https://app.example/n", "main new https://other.example/",
                                                        "main new https://app.example/m"}));
    // A new window in the middle of a frame's load: the user's question again.
    EXPECT_TRUE(w.book.navigation_action("https://other.example/"));
    (void)w.book.new_window("https://app.example/n");
    // The frame's load alone would give Confirm, as in the test above; new_window in between
    // discards that decision.
    EXPECT_EQ(w.book.leave_confirmation(), Leave::PassOn);
}

}  // namespace
