// The navigation decision over URLs in the form the web view serialises them.
#include <gtest/gtest.h>

#include "fake_app.h"
#include "kiln/url.h"
#include "navigation.h"
#include "nibwright_config.h"

using nibwright::NavigationOutcome;
using nibwright::flush::FlushKind;

namespace {

constexpr std::string_view kOrigin = "https://app.example";

using nibwright::Frame;
constexpr NavigationOutcome Allow = NavigationOutcome::Allow;
constexpr NavigationOutcome Open = NavigationOutcome::OpenExternally;
constexpr NavigationOutcome Refuse = NavigationOutcome::Refuse;
constexpr NavigationOutcome Ack = NavigationOutcome::Acknowledge;

struct Case {
    const char* url;
    NavigationOutcome main;  // in the main frame
    NavigationOutcome sub;   // in a sub-frame
    std::optional<FlushKind> ack = std::nullopt;
    std::optional<std::string> secret = std::nullopt;
};

TEST(Navigation, DecisionTable) {
    const Case cases[] = {
        // own pages
        {"https://app.example/", Allow, Allow},
        {"https://app.example/some/page?x=1#frag", Allow, Allow},
        {"https://user:pw@app.example/", Allow, Allow},
        {"blob:https://app.example/5c2d2b8e-1", Allow, Allow},
        // documents made in the view: the app's own blob: only, as the top
        // document; a frame shows them all inside itself
        {"blob:https://elsewhere.example/5c2d2b8e-1", Refuse, Allow},
        {"blob:https://app.example:8443/5c2d2b8e-1", Refuse, Allow},
        {"blob:http://app.example/5c2d2b8e-1", Refuse, Allow},
        {"blob:null/5c2d2b8e-1", Refuse, Allow},
        {"blob:", Refuse, Allow},
        {"about:blank", Refuse, Allow},
        {"about:srcdoc", Refuse, Allow},
        {"about:blank#https://app.example/", Refuse, Allow},
        // the app's host on another port is another site
        {"https://app.example:8443/any", Open, Allow},
        {"https://app.example:443/", Allow, Allow},  // the default port, written out
        {"https://app.example:1234/__shell/flushed?event=quit", Open, Allow},
        // web links: the desktop's browser from the main frame, in place in a frame
        {"https://elsewhere.example/", Open, Allow},
        {"http://app.example/", Open, Allow},
        {"http://elsewhere.example/x", Open, Allow},
        {"https://sub.app.example/", Open, Allow},
        {"https://app.example./", Open, Allow},  // trailing dot: another host
        {"https://app.example.evil.example/", Open, Allow},
        {"https://evilapp.example/", Open, Allow},
        {"https://app.example@evil.example/", Open, Allow},  // userinfo, not host
        {"https://evil.example/@app.example", Open, Allow},  // a backslash, serialised
        {"https://evil.example/?https://app.example/", Open, Allow},
        {"https://xn--pple-43d.example/", Open, Allow},  // internationalised look-alike
        {"https://app%2eexample/", Open, Allow},
        {"https://[::1]/", Open, Allow},
        // mail and phone: the desktop from the main frame, nowhere from a frame
        {"mailto:writer@app.example", Open, Refuse},
        {"tel:+15550100", Open, Refuse},
        // every other scheme goes nowhere
        {"smb://fileserver.example/share", Refuse, Refuse},
        {"sftp://files.example/home", Refuse, Refuse},
        {"ssh://host.example", Refuse, Refuse},
        {"ftp://app.example/", Refuse, Refuse},
        {"view-source:file:///etc/passwd", Refuse, Refuse},
        {"ghelp:gnome-help", Refuse, Refuse},
        {"made-up-scheme:anything", Refuse, Refuse},
        {"wss://app.example/", Refuse, Refuse},
        {"file:///etc/passwd", Refuse, Refuse},
        {"file://app.example/share", Refuse, Refuse},
        {"javascript:alert(1)", Refuse, Refuse},
        {"vbscript:msgbox(1)", Refuse, Refuse},
        // data: shows inside a frame, never as the page itself
        {"data:text/html,<script>alert(1)</script>", Refuse, Allow},
        // acknowledgments: with the secret the page echoes, or without one
        // (pages of the old protocol); the handshake judges the secret
        {"https://app.example/__shell/flushed?event=quit&nonce=0f3a", Ack, Ack, FlushKind::Quit, "0f3a"},
        {"https://app.example/__shell/flushed?event=reload&nonce=0f3a", Ack, Ack, FlushKind::Reload, "0f3a"},
        {"https://app.example/__shell/flushed?event=quit&nonce=0f3a#saved", Ack, Ack, FlushKind::Quit, "0f3a"},
        {"https://app.example/__shell/flushed?event=quit&nonce=", Ack, Ack, FlushKind::Quit, ""},
        {"https://app.example/__shell/flushed?event=quit&nonce=%20x", Ack, Ack, FlushKind::Quit, "%20x"},
        {"https://app.example/__shell/flushed?event=quit", Ack, Ack, FlushKind::Quit},
        {"https://app.example/__shell/flushed?event=reload", Ack, Ack, FlushKind::Reload},
        {"https://app.example/__shell/flushed?event=quit#saved", Ack, Ack, FlushKind::Quit},
        // acknowledgment look-alikes on the app host are ordinary page loads
        {"https://app.example/__shell/flushed?nonce=0f3a&event=quit", Allow, Allow},
        {"https://app.example/__shell/flushed?event=quit&nonce=0f3a&x=1", Allow, Allow},
        {"https://app.example/__shell/flushed?event=quit&NONCE=0f3a", Allow, Allow},
        {"https://app.example/__shell/flushed/?event=quit", Allow, Allow},
        {"https://app.example/__shell/flushed?event=quit&x=1", Allow, Allow},
        {"https://app.example/__shell/flushed?x=1&event=quit", Allow, Allow},
        {"https://app.example/__shell/flushed?event=Quit", Allow, Allow},
        {"https://app.example/__shell/flushed?EVENT=quit", Allow, Allow},
        {"https://app.example/__Shell/flushed?event=quit", Allow, Allow},
        {"https://app.example/__shell/flushed?", Allow, Allow},
        {"https://app.example/__shell/flushed", Allow, Allow},
        {"https://app.example/__shell/flushed#event=quit", Allow, Allow},
        {"https://app.example/__shell/flushed?event%3Dquit", Allow, Allow},
        {"https://app.example/__shell/%66lushed?event=quit", Allow, Allow},
        {"https://app.example/x/__shell/flushed?event=quit", Allow, Allow},
        {"https://app.example/__shell/flushed?event=quit%20", Allow, Allow},
        // acknowledgment-shaped but not the app's: foreign links
        {"http://app.example/__shell/flushed?event=quit", Open, Allow},
        {"https://other.example/__shell/flushed?event=quit&nonce=0f3a", Open, Allow},
        {"blob:https://app.example/__shell/flushed?event=quit", Allow, Allow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = kiln::parse_url(c.url);
        ASSERT_TRUE(url) << url.error().message;
        const auto main = nibwright::decide_navigation(*url, kOrigin, Frame::Main);
        const auto sub = nibwright::decide_navigation(*url, kOrigin, Frame::Sub);
        EXPECT_EQ(main.outcome, c.main);
        EXPECT_EQ(sub.outcome, c.sub);
        EXPECT_EQ(main.acknowledged, c.ack);
        EXPECT_EQ(sub.acknowledged, c.ack);
        EXPECT_EQ(main.secret, c.secret);
        EXPECT_EQ(sub.secret, c.secret);
    }
}

TEST(Navigation, TheAppsDocumentsByOrigin) {
    struct Origin {
        const char* origin;
        const char* url;
        bool app;
    };
    const Origin cases[] = {
        {"https://app.example:8443", "https://app.example:8443/x", true},
        {"https://app.example:8443", "https://app.example/x", false},
        {"https://app.example:8443", "https://app.example:8444/x", false},
        {"https://app.example:8443", "blob:https://app.example:8443/u", true},
        {"https://app.example:8443", "blob:https://app.example/u", false},
        {"https://app.example", "https://app.example/x", true},
        {"https://app.example", "https://APP.example/x", false},  // the view serialises hosts in lower case
        {"https://app.example", "wss://app.example/x", false},
        {"", "https://app.example/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " " + c.url);
        EXPECT_EQ(nibwright::is_app_document(*kiln::parse_url(c.url), c.origin), c.app);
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
    using kiln::NavigationFrame;
    using kiln::NavigationVerdict;
    auto app = fake::FakeApp::make();
    fake::LogCapture logs;
    auto decide = [&](const char* text, NavigationFrame frame) {
        auto url = kiln::parse_url(text);
        return nibwright::navigation_policy(app->handle(), kiln::NavigationRequest{*url, frame});
    };
    // Frame not known yet (the policy reads the configured host, so these are
    // all foreign): where the frames would differ the load goes ahead to
    // learn its frame, and nothing is done yet.
    EXPECT_EQ(decide("https://example.org/embed", NavigationFrame::Unknown), NavigationVerdict::LoadInSubFrame);
    EXPECT_EQ(decide("mailto:writer@example.org", NavigationFrame::Unknown), NavigationVerdict::LoadInSubFrame);
    EXPECT_EQ(decide("data:text/html,x", NavigationFrame::Unknown), NavigationVerdict::LoadInSubFrame);
    EXPECT_EQ(decide("about:blank", NavigationFrame::Unknown), NavigationVerdict::LoadInSubFrame);
    EXPECT_EQ(decide("blob:https://example.org/u", NavigationFrame::Unknown), NavigationVerdict::LoadInSubFrame);
    EXPECT_EQ(decide("smb://files.example/share", NavigationFrame::Unknown), NavigationVerdict::Cancel);
    EXPECT_TRUE(app->calls.snapshot().empty());
    // The main frame's: handed out, refused aloud.
    EXPECT_EQ(decide("mailto:writer@example.org", NavigationFrame::Main), NavigationVerdict::Cancel);
    EXPECT_EQ(decide("sftp://files.example/home", NavigationFrame::Main), NavigationVerdict::Cancel);
    // A page of another origin in place of the app: refused aloud, handed to nobody.
    EXPECT_EQ(decide("blob:https://example.org/u", NavigationFrame::Main), NavigationVerdict::Cancel);
    EXPECT_EQ(decide("about:blank", NavigationFrame::Main), NavigationVerdict::Cancel);
    app->opener_.error = "no handler for scheme tel";
    EXPECT_EQ(decide("tel:+15550100", NavigationFrame::Main), NavigationVerdict::Cancel);
    // A frame's: shown in place, or refused quietly.
    EXPECT_EQ(decide("https://example.org/embed", NavigationFrame::Sub), NavigationVerdict::Allow);
    EXPECT_EQ(decide("tel:+15550100", NavigationFrame::Sub), NavigationVerdict::Cancel);
    EXPECT_EQ(app->calls.snapshot(),
              (std::vector<std::string>{"open mailto:writer@example.org", "open tel:+15550100"}));
    const std::string why = ": only http, https, mailto and tel links leave the app";
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "nibwright_lib WARN refused to open a smb link" + why,
                                "nibwright_lib INFO opening a mailto link externally",
                                "nibwright_lib WARN refused to open a sftp link" + why,
                                "nibwright_lib WARN refused to show a blob: page in place of the app: it is not one "
                                "of the app's own",
                                "nibwright_lib WARN refused to show a about: page in place of the app: it is not one "
                                "of the app's own",
                                "nibwright_lib INFO opening a tel link externally",
                                "nibwright_lib ERROR could not open a link in the system browser: no handler for scheme tel",
                                "nibwright_lib DEBUG refused a tel navigation in a frame",
                            }));
}

TEST(Navigation, NewWindowsOfOwnPagesWaitForThePageToSave) {
    auto app = fake::FakeApp::make();
    app->add_window("main");
    fake::LogCapture logs;
    const std::string own = nibwright::config::app_address().url.serialized + "notes?x=1";
    auto open = [&](const std::string& text) {
        auto url = kiln::parse_url(text);
        return nibwright::navigation_policy(app->handle(),
                                            kiln::NavigationRequest{*url, kiln::NavigationFrame::Main, true});
    };
    // Not loaded in place at once: the page is asked to save first.
    EXPECT_EQ(open(own), kiln::NavigationVerdict::Cancel);
    EXPECT_EQ(fake::flush_events(app->calls, "nibwright:reload"), 1);
    EXPECT_EQ(app->calls.count("main: load " + own), 0);
    nibwright::flush::acknowledge(nibwright::flush::FlushKind::Reload, fake::last_secret(app->calls, "nibwright:reload"));
    app->run_pending();
    EXPECT_EQ(app->calls.count("main: load " + own), 1);
    // Another site's goes to the desktop as ever; another origin's page of its
    // own goes nowhere.
    EXPECT_EQ(open("https://example.org/popup"), kiln::NavigationVerdict::Cancel);
    EXPECT_EQ(app->calls.count("open https://example.org/popup"), 1);
    EXPECT_EQ(app->calls.count("main: load https://example.org/popup"), 0);
    EXPECT_EQ(open("blob:https://example.org/u"), kiln::NavigationVerdict::Cancel);
    EXPECT_EQ(fake::flush_events(app->calls, "nibwright:reload"), 1);
    EXPECT_EQ(app->calls.count("open blob:https://example.org/u"), 0);
}

TEST(Navigation, AFloodOfRefusalsIsRateLimited) {
    // A frame's script can navigate in a loop, and window.open() asks for the
    // main frame: either way the log keeps only a few lines and a count.
    auto app = fake::FakeApp::make();
    fake::LogCapture logs;
    const int flood = 200;
    for (int i = 0; i < flood; ++i) {
        auto url = kiln::parse_url("smb://files.example/share" + std::to_string(i));
        const auto frame = i % 2 == 0 ? kiln::NavigationFrame::Unknown : kiln::NavigationFrame::Main;
        EXPECT_EQ(nibwright::navigation_policy(app->handle(), kiln::NavigationRequest{*url, frame}),
                  kiln::NavigationVerdict::Cancel);
    }
    kiln::logging::report_suppressed();
    int written = 0;
    unsigned long suppressed = 0;
    for (const std::string& line : logs.lines()) {
        if (line.rfind("nibwright_lib WARN refused to open a smb link", 0) == 0) ++written;
        else if (line.find(" similar lines suppressed") != std::string::npos)
            suppressed += std::stoul(line.substr(line.find("WARN ") + 5));
    }
    EXPECT_GT(written, 0);
    EXPECT_LE(written, 10);
    EXPECT_EQ(written + suppressed, static_cast<unsigned long>(flood));
    EXPECT_TRUE(app->calls.snapshot().empty());
}

TEST(Navigation, Origins) {
    auto origin = [](const char* text) { return kiln::origin_of(*kiln::parse_url(text)); };
    EXPECT_EQ(origin("https://app.example/a?b#c"), "https://app.example");
    EXPECT_EQ(origin("https://app.example:443/"), "https://app.example");
    EXPECT_EQ(origin("https://app.example:8443/"), "https://app.example:8443");
    EXPECT_EQ(origin("http://app.example:80/"), "http://app.example");
    EXPECT_EQ(origin("mailto:someone@app.example"), "");
}

}  // namespace
