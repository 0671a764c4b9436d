// The navigation decision over URLs in the form the web view serialises them.
#include <gtest/gtest.h>

#include "fake_app.h"
#include "kiln/url.h"
#include "navigation.h"

using nibwright::NavigationOutcome;
using nibwright::flush::FlushKind;

namespace {

constexpr std::string_view kHost = "app.example";

struct Case {
    const char* url;
    NavigationOutcome outcome;
    std::optional<FlushKind> ack = std::nullopt;
};

TEST(Navigation, DecisionTable) {
    const Case cases[] = {
        // own pages
        {"https://app.example/", NavigationOutcome::Allow},
        {"https://app.example/some/page?x=1#frag", NavigationOutcome::Allow},
        {"https://app.example:8443/any", NavigationOutcome::Allow},  // the port is never looked at
        {"https://user:pw@app.example/", NavigationOutcome::Allow},
        {"about:blank", NavigationOutcome::Allow},
        {"about:srcdoc", NavigationOutcome::Allow},
        {"blob:https://app.example/5c2d2b8e-1", NavigationOutcome::Allow},
        {"blob:https://elsewhere.example/5c2d2b8e-1", NavigationOutcome::Allow},
        {"blob:null/5c2d2b8e-1", NavigationOutcome::Allow},
        // foreign
        {"http://app.example/", NavigationOutcome::OpenExternally},
        {"https://sub.app.example/", NavigationOutcome::OpenExternally},
        {"https://app.example./", NavigationOutcome::OpenExternally},  // trailing dot: another host
        {"https://app.example.evil.example/", NavigationOutcome::OpenExternally},
        {"https://evilapp.example/", NavigationOutcome::OpenExternally},
        {"https://app.example@evil.example/", NavigationOutcome::OpenExternally},  // userinfo, not host
        {"https://evil.example/@app.example", NavigationOutcome::OpenExternally},  // a backslash, serialised
        {"https://evil.example/?https://app.example/", NavigationOutcome::OpenExternally},
        {"https://xn--pple-43d.example/", NavigationOutcome::OpenExternally},  // internationalised look-alike
        {"https://app%2eexample/", NavigationOutcome::OpenExternally},
        {"https://[::1]/", NavigationOutcome::OpenExternally},
        {"mailto:writer@app.example", NavigationOutcome::OpenExternally},
        {"tel:+15550100", NavigationOutcome::OpenExternally},
        {"ftp://app.example/", NavigationOutcome::OpenExternally},
        {"wss://app.example/", NavigationOutcome::OpenExternally},
        {"custom-scheme:anything", NavigationOutcome::OpenExternally},
        // never handed to the desktop
        {"file:///etc/passwd", NavigationOutcome::Refuse},
        {"file://app.example/share", NavigationOutcome::Refuse},
        {"data:text/html,<script>alert(1)</script>", NavigationOutcome::Refuse},
        {"javascript:alert(1)", NavigationOutcome::Refuse},
        {"vbscript:msgbox(1)", NavigationOutcome::Refuse},
        // acknowledgments
        {"https://app.example/__shell/flushed?event=quit", NavigationOutcome::Acknowledge, FlushKind::Quit},
        {"https://app.example/__shell/flushed?event=reload", NavigationOutcome::Acknowledge, FlushKind::Reload},
        {"https://app.example:1234/__shell/flushed?event=quit", NavigationOutcome::Acknowledge, FlushKind::Quit},
        {"https://app.example/__shell/flushed?event=quit#saved", NavigationOutcome::Acknowledge, FlushKind::Quit},
        // acknowledgment look-alikes on the app host are ordinary page loads
        {"https://app.example/__shell/flushed/?event=quit", NavigationOutcome::Allow},
        {"https://app.example/__shell/flushed?event=quit&x=1", NavigationOutcome::Allow},
        {"https://app.example/__shell/flushed?x=1&event=quit", NavigationOutcome::Allow},
        {"https://app.example/__shell/flushed?event=Quit", NavigationOutcome::Allow},
        {"https://app.example/__shell/flushed?EVENT=quit", NavigationOutcome::Allow},
        {"https://app.example/__Shell/flushed?event=quit", NavigationOutcome::Allow},
        {"https://app.example/__shell/flushed?", NavigationOutcome::Allow},
        {"https://app.example/__shell/flushed", NavigationOutcome::Allow},
        {"https://app.example/__shell/flushed#event=quit", NavigationOutcome::Allow},
        {"https://app.example/__shell/flushed?event%3Dquit", NavigationOutcome::Allow},
        {"https://app.example/__shell/%66lushed?event=quit", NavigationOutcome::Allow},
        {"https://app.example/x/__shell/flushed?event=quit", NavigationOutcome::Allow},
        {"https://app.example/__shell/flushed?event=quit%20", NavigationOutcome::Allow},
        // acknowledgment-shaped but not internal: foreign links
        {"http://app.example/__shell/flushed?event=quit", NavigationOutcome::OpenExternally},
        {"https://other.example/__shell/flushed?event=quit", NavigationOutcome::OpenExternally},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = kiln::parse_url(c.url);
        if (!url) {
            // Unreadable URLs never load: the framework cancels them itself.
            EXPECT_NE(c.outcome, NavigationOutcome::Allow);
            continue;
        }
        const auto d = nibwright::decide_navigation(*url, kHost);
        EXPECT_EQ(d.outcome, c.outcome);
        EXPECT_EQ(d.acknowledged, c.ack);
    }
}

TEST(Navigation, UrlSplitting) {
    auto u = kiln::parse_url("https://u:p@Host.example:8443/a/b?q=1?2#f#g");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->userinfo, "u:p");
    EXPECT_EQ(u->host, "Host.example");  // serialised text is taken as it stands
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->query, "q=1?2");
    EXPECT_EQ(u->fragment, "f#g");
    auto v6 = kiln::parse_url("https://[::1]:99/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "[::1]");
    EXPECT_EQ(v6->port, 99);
    for (const char* bad : {"", "no-scheme", ":x", "1abc:x", "https://h:99999/", "https://h:12x/", "https://[::1/"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(kiln::parse_url(bad));
    }
}

TEST(Navigation, PolicyEffects) {
    auto app = fake::FakeApp::make();
    fake::LogCapture logs;
    auto allow = [&](const char* text) {
        auto url = kiln::parse_url(text);
        return nibwright::navigation_policy(app->handle(), *url);
    };
    // Note: the policy reads the configured host; use a foreign link and a refused one.
    EXPECT_FALSE(allow("mailto:writer@example.org"));
    EXPECT_FALSE(allow("file:///etc/passwd"));
    app->opener_.error = "no handler for scheme tel";
    EXPECT_FALSE(allow("tel:+15550100"));
    EXPECT_EQ(app->calls.snapshot(),
              (std::vector<std::string>{"open mailto:writer@example.org", "open tel:+15550100"}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "nibwright_lib INFO opening a mailto link externally",
                                "nibwright_lib WARN refused to open a file link: it could open local files or run code",
                                "nibwright_lib INFO opening a tel link externally",
                                "nibwright_lib ERROR could not open a link in the system browser: no handler for scheme tel",
                            }));
}

}  // namespace
