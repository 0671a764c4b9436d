// The registry of operations pages call: who may call what, which handler
// answers, and that each call is answered exactly once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiln/page_calls.h"

namespace {

// The tests put calls through a PageCallRegistry and record what comes back. A call carries
// grants, an operation name, a caller, arguments and a reply; it is judged by a grant of the
// operation's permission that covers the caller's window and page, then passed to the registered
// handler, whose reply writes the outcome into an Answer. The Answer must outlive the pending
// reply, which may be answered after the handler returns or when its last copy goes. The caller's
// address is dereferenced unchecked after parsing, so page must be a valid URL.
kiln::Caller remote(const char* page, const char* window = "main") {
    kiln::Caller c;
    c.window = window;
    c.url = *kiln::parse_url(page);
    return c;
}

kiln::Grant grant(std::string operation, std::vector<std::string> scope = {}) {
    return kiln::Grant{std::move(operation), {"main"}, {{"https://app.example"}}, std::move(scope)};
}

struct Answer {
    // Tells a failure from no answer at all, since ok is false in both.
    bool given = false;
    bool ok = false;
    nlohmann::json value;
    std::string error;
    bool logged = false;
};

kiln::PageCallReply recording(Answer& into) {
    return kiln::PageCallReply([&into](kiln::Result<nlohmann::json> answer, bool logged) {
        // Checked before given is set, so a second answer fails the test even when it equals the
        // first.
        EXPECT_FALSE(into.given) << "answered twice";
        into.given = true;
        into.ok = static_cast<bool>(answer);
        if (answer) into.value = *answer;
        else into.error = answer.error().message;
        into.logged = logged;
    });
}

TEST(PageCalls, JudgedByPermissionThenHandedToTheOperation) {
    kiln::PageCallRegistry registry;
    std::vector<std::string> ran;
    std::optional<kiln::PageCall> seen;
    // The first name is the operation, the second the permission it needs. The call is copied into
    // seen so that it can be examined after the handler has returned.
    registry.add("echo.args", "echo.args", [&](const kiln::PageCall& call, kiln::PageCallReply reply) {
        ran.push_back(call.operation);
        seen = call;
        reply.answer(call.args);
    });
    // An operation behind another operation's permission.
    registry.add("echo.quiet", "echo.args", [&](const kiln::PageCall& call, kiln::PageCallReply reply) {
        ran.push_back(call.operation);
        reply.answer("quiet");
    });
    // Registered but left out of the grants below, so its refusal comes from the permission and
    // not from a missing handler.
    registry.add("never.granted", "never.granted", [&](const kiln::PageCall& call, kiln::PageCallReply reply) {
        ran.push_back(call.operation);
        reply.answer(nullptr);
    });
    const std::vector<kiln::Grant> grants = {grant("echo.args", {"https://*"}), grant("missing.op")};
    const char* app_page = "https://app.example/doc/1";

    struct Case {
        const char* name;
        const char* page;
        const char* window;
        bool ok;
        const char* error_has;  // a piece of the refusal
    };
    const Case cases[] = {
        {"echo.args", app_page, "main", true, ""},
        {"echo.quiet", app_page, "main", true, ""},
        {"echo.args", "https://evil.example/", "main", false, "echo.args"},
        {"echo.args", app_page, "other", false, "echo.args"},
        {"never.granted", app_page, "main", false, "never.granted"},
        // Unknown and not granted: refused as a permission, naming nothing else.
        {"no.such", app_page, "main", false, "no.such"},
        // Granted but nobody registered it.
        {"missing.op", app_page, "main", false, "unknown operation missing.op"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " from " + c.page + " in " + c.window);
        ran.clear();
        Answer answer;
        // The inner braces make the arguments a JSON object, {"n": 1}.
        registry.call(grants, c.name, remote(c.page, c.window), {{"n", 1}}, recording(answer));
        ASSERT_TRUE(answer.given);
        EXPECT_EQ(answer.ok, c.ok) << answer.error;
        // A refused call must not reach its handler and an allowed one must run it once; ran is
        // cleared per case so that the count belongs to this call.
        EXPECT_EQ(ran.size(), c.ok ? 1u : 0u);
        if (!c.ok) {
            EXPECT_NE(answer.error.find(c.error_has), std::string::npos) << answer.error;
        }
        // Neither the registry's refusals nor a plain answer sets this flag; a handler's
        // fail_logged does.
        EXPECT_FALSE(answer.logged);
    }

    // The operation sees the call's arguments, caller and the grant's scope.
    Answer answer;
    registry.call(grants, "echo.args", remote(app_page), {{"url", "https://x.example/"}}, recording(answer));
    ASSERT_TRUE(seen);
    EXPECT_EQ(answer.value, (nlohmann::json{{"url", "https://x.example/"}}));
    EXPECT_EQ(seen->caller.window, "main");
    EXPECT_EQ(seen->scope, std::vector<std::string>{"https://*"});
    EXPECT_TRUE(registry.has("echo.args"));
    EXPECT_FALSE(registry.has("no.such"));
}

// The second add replaces the permission together with the handler: a grant for op no longer opens
// the operation, while one for other.permission does and reaches the second handler.
TEST(PageCalls, ANameRegisteredAgainIsReplaced) {
    kiln::PageCallRegistry registry;
    registry.add("op", "op", [](const kiln::PageCall&, kiln::PageCallReply reply) { reply.answer("first"); });
    registry.add("op", "other.permission",
                 [](const kiln::PageCall&, kiln::PageCallReply reply) { reply.answer("second"); });
    Answer refused;
    registry.call({grant("op")}, "op", remote("https://app.example/"), {}, recording(refused));
    EXPECT_FALSE(refused.ok) << "judged by the replacement's permission";
    Answer answer;
    registry.call({grant("other.permission")}, "op", remote("https://app.example/"), {}, recording(answer));
    EXPECT_EQ(answer.value, "second");
}

TEST(PageCalls, EachCallIsAnsweredExactlyOnce) {
    kiln::PageCallRegistry registry;
    std::optional<kiln::PageCallReply> held;
    // The copy in held keeps the call open past the handler's return; without it the call would
    // fail at once, as "dropped" does.
    registry.add("later", "op", [&](const kiln::PageCall&, kiln::PageCallReply reply) { held = reply; });
    // The first answer stands, so the value is 1; the later answer and failure are ignored and do
    // not reach the recording callback.
    registry.add("twice", "op", [](const kiln::PageCall&, kiln::PageCallReply reply) {
        reply.answer(1);
        reply.answer(2);
        reply.fail("too late");
    });
    // The reply goes out of scope unanswered, and losing its last copy answers the call with a
    // failure.
    registry.add("dropped", "op", [](const kiln::PageCall&, kiln::PageCallReply) {});
    registry.add("said", "op",
                 [](const kiln::PageCall&, kiln::PageCallReply reply) { reply.fail_logged("the service said"); });
    // One grant is enough for the four operations, as they share the permission op.
    const std::vector<kiln::Grant> grants = {grant("op")};
    const auto caller = remote("https://app.example/");

    Answer later;
    registry.call(grants, "later", caller, {}, recording(later));
    EXPECT_FALSE(later.given);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->answered());
    held->answer("done");
    EXPECT_TRUE(held->answered());
    held.reset();  // the last copy goes: no second answer
    EXPECT_TRUE(later.ok);
    EXPECT_EQ(later.value, "done");

    Answer twice;
    registry.call(grants, "twice", caller, {}, recording(twice));
    EXPECT_EQ(twice.value, 1);

    Answer dropped;
    registry.call(grants, "dropped", caller, {}, recording(dropped));
    ASSERT_TRUE(dropped.given);
    EXPECT_FALSE(dropped.ok);
    EXPECT_FALSE(dropped.logged);

    Answer said;
    registry.call(grants, "said", caller, {}, recording(said));
    EXPECT_FALSE(said.ok);
    EXPECT_TRUE(said.logged);
    EXPECT_EQ(said.error, "the service said");
}

}  // namespace
