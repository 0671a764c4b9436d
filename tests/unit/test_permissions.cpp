// The page permission check against the shell's table and against small
// tables of its own.
#include <gtest/gtest.h>

#include "core/main_frame.h"
#include "kiln/permissions.h"
#include "nibwright_config.h"
#include "test_support.h"

namespace {

kiln::Url url(const char* text) {
    auto u = kiln::parse_url(text);
    EXPECT_TRUE(u) << text;
    return *u;
}

kiln::Caller remote(const char* page, const char* window = "main") {
    kiln::Caller c;
    c.window = window;
    c.url = url(page);
    return c;
}

// The app origin the table is built for: "https://" + host (+ port in dev builds).
std::string app_origin() {
    std::string o(nibwright::config::kAppUrl);
    o.pop_back();
    return o;
}

TEST(Permissions, TheShellsTable) {
    const auto grants = nibwright::config::permission_grants();
    ASSERT_EQ(grants.size(), 6u);
    const std::string page = app_origin() + "/drafts/7?view=1#top";
    const char* operations[] = {"notification.permission-state", "notification.show",
                                "notification.request-permission", "opener.open-url", "webview.toggle-devtools",
                                "launcher.set-badge"};
    for (const char* op : operations) {
        SCOPED_TRACE(op);
        EXPECT_TRUE(kiln::check_permission(grants, op, remote(page.c_str())));
        // Another window, another host, plain http, no document.
        EXPECT_FALSE(kiln::check_permission(grants, op, remote(page.c_str(), "other")));
        EXPECT_FALSE(kiln::check_permission(grants, op, remote("https://evil.example/")));
        std::string http = "http" + app_origin().substr(5) + "/";
        EXPECT_FALSE(kiln::check_permission(grants, op, remote(http.c_str())));
        kiln::Caller no_url = remote(page.c_str());
        no_url.url.reset();
        EXPECT_FALSE(kiln::check_permission(grants, op, no_url));
    }
    EXPECT_FALSE(kiln::check_permission(grants, "opener.open-path", remote(page.c_str())));

    const auto grant = kiln::check_permission(grants, "opener.open-url", remote(page.c_str()));
    ASSERT_TRUE(grant);
    const auto& scope = (*grant)->scope;
    EXPECT_EQ(scope, (std::vector<std::string>{"https://*", "mailto:*"}));
    for (const char* ok : {"https://example.org/a?b", "mailto:writer@example.org"})
        EXPECT_TRUE(kiln::scope_allows(scope, ok)) << ok;
    for (const char* no : {"http://example.org/", "file:///etc/passwd", "tel:+15550100", "javascript:alert(1)",
                           "HTTPS://example.org", " https://x", ""})
        EXPECT_FALSE(kiln::scope_allows(scope, no)) << no;
}

TEST(Permissions, UrlPatterns) {
    struct Case {
        const char* pattern;
        const char* url;
        bool match;
    };
    const Case cases[] = {
        {"https://app.example", "https://app.example/", true},
        {"https://app.example", "https://app.example/any/path?q=1#h", true},
        {"https://app.example", "https://user:pw@app.example/", true},
        {"https://app.example", "https://app.example:443/", true},  // the default port, as serialised or not
        {"https://app.example", "https://app.example:8443/", false},  // a port left out must be the default
        {"https://app.example", "http://app.example/", false},
        {"https://app.example", "https://sub.app.example/", false},
        {"https://app.example", "https://app.example.evil/", false},
        {"https://APP.example", "https://app.example/", true},  // pattern hosts are canonical lower case
        {"https://app.example:8443", "https://app.example:8443/x", true},
        {"https://app.example:8443", "https://app.example/x", false},
        {"https://*.app.example", "https://a.app.example/", true},
        {"https://*.app.example", "https://app.example/", false},
        {"https://app.example/docs/*", "https://app.example/docs/a", true},
        {"https://app.example/docs/*", "https://app.example/other", false},
        {"https://app.example/:id", "https://app.example/7", false},  // named groups: unsupported, never match
        {"https://app.example/(\\d+)", "https://app.example/7", false},
        {"not a pattern", "https://app.example/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.url);
        EXPECT_EQ(kiln::url_pattern_matches(c.pattern, url(c.url)), c.match);
    }
}

// Turkish lower-cases "I" to a dotless i: pattern hosts are lowered as ASCII.
TEST(Permissions, UrlPatternsUnderATurkishLocale) {
    test_support::GlobalLocale turkish("tr_TR.UTF-8");
    if (!turkish.set()) GTEST_SKIP() << "tr_TR.UTF-8 is not available (LOCPATH: the dev build's locales)";
    EXPECT_TRUE(kiln::url_pattern_matches("HTTPS://MAIL.EXAMPLE", url("https://mail.example/")));
    EXPECT_TRUE(kiln::url_pattern_matches("https://*.INK.example", url("https://a.ink.example/")));
}

TEST(Permissions, GrantFields) {
    const std::vector<kiln::Grant> grants = {
        {"op.editors", {"editor-*"}, {{"https://a.example"}}, {}},
        {"op.any", {"*"}, {{"https://a.example", "https://b.example"}}, {}},
    };
    kiln::Caller view = remote("https://a.example/", "editor-2");
    EXPECT_TRUE(kiln::check_permission(grants, "op.editors", view));
    view.window = "preview";
    EXPECT_FALSE(kiln::check_permission(grants, "op.editors", view));
    EXPECT_TRUE(kiln::check_permission(grants, "op.any", view));
    EXPECT_TRUE(kiln::check_permission(grants, "op.any", remote("https://b.example/", "x")));
    EXPECT_FALSE(kiln::check_permission(grants, "op.any", remote("https://c.example/", "x")));
    EXPECT_EQ(kiln::check_permission(grants, "op.none", view).error().message, "op.none is not allowed here");

    EXPECT_TRUE(kiln::label_matches("main", "main"));
    EXPECT_FALSE(kiln::label_matches("main", "main2"));
    EXPECT_TRUE(kiln::label_matches("m*n", "main"));
}

// Page calls are heard only from the document the main frame shows, and not
// while a load is replacing it.
TEST(Permissions, PageCallsComeFromTheDocumentShown) {
    kiln::core::MainFrameDocument doc;
    EXPECT_FALSE(doc.accepts_call("a"));  // nothing loaded yet
    EXPECT_FALSE(doc.bridge_ready("a"));  // no document committed to announce
    doc.load_started();
    doc.committed(url("https://app.example:8443/index.html"));
    EXPECT_EQ(kiln::origin_of(*doc.origin()), "https://app.example:8443");
    EXPECT_FALSE(doc.accepts_call("a"));  // committed, bridge not ready
    EXPECT_TRUE(doc.bridge_ready("a"));
    EXPECT_TRUE(doc.accepts_call("a"));   // ready before the load has finished
    doc.load_ended();
    EXPECT_TRUE(doc.accepts_call("a"));
    EXPECT_FALSE(doc.accepts_call("b"));
    EXPECT_FALSE(doc.accepts_call(""));
    EXPECT_FALSE(doc.bridge_ready("b"));  // no new document: the token stays
    EXPECT_TRUE(doc.accepts_call("a"));

    // A load that never commits (a refused link, a failure) leaves the page.
    doc.load_started();
    EXPECT_FALSE(doc.accepts_call("a"));  // being replaced, perhaps
    doc.load_ended();
    EXPECT_TRUE(doc.accepts_call("a"));

    // Another document takes the frame: the old one's calls are refused,
    // also once nobody's bridge is ready (a page of another origin has none).
    doc.load_started();
    doc.committed(url("https://app.example:9443/elsewhere.html"));
    EXPECT_EQ(kiln::origin_of(*doc.origin()), "https://app.example:9443");
    doc.load_ended();
    EXPECT_FALSE(doc.accepts_call("a"));
    EXPECT_FALSE(doc.bridge_ready(""));

    // Back to a page from the back-forward cache: it announces its old token.
    doc.load_started();
    doc.committed(url("https://app.example:8443/index.html"));
    EXPECT_TRUE(doc.bridge_ready("a"));
    EXPECT_TRUE(doc.accepts_call("a"));
    doc.committed(std::nullopt);
    EXPECT_FALSE(doc.origin());
}

}  // namespace
