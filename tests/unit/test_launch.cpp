// What the command line may open: addresses from other programs brought to
// the web view's form, then judged like a link of the page.
#include <gtest/gtest.h>

#include <string>

#include "fake_app.h"
#include "kiln/url.h"
#include "launch.h"

namespace {

constexpr std::string_view kOrigin = "https://app.example";
constexpr std::string_view kDevOrigin = "https://localhost:47443";

TEST(WebAddress, ComesOutAsTheWebViewSerialisesIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://app.example", "https://app.example/"},
        {"HTTPS://App.EXAMPLE/Notes", "https://app.example/Notes"},
        {"https://app.example:443/x", "https://app.example/x"},
        {"http://app.example:80/x", "http://app.example/x"},
        {"https://app.example:0443/x", "https://app.example/x"},
        {"https://app.example:8443/x", "https://app.example:8443/x"},
        {"https://app.example:/x", "https://app.example/x"},
        {"https:app.example/x", "https://app.example/x"},
        {"https:///app.example/x", "https://app.example/x"},
        {"https:\\\\app.example\\a\\b", "https://app.example/a/b"},
        {"https://app.example./x", "https://app.example./x"},
        {"https://127.0.0.1/", "https://127.0.0.1/"},
        {"https://[0:0::1]:8443/", "https://[::1]:8443/"},
        {"  https://app.example/x  ", "https://app.example/x"},
        // dot segments, also escaped
        {"https://app.example/a/b/../c", "https://app.example/a/c"},
        {"https://app.example/a/./b/.", "https://app.example/a/b/"},
        {"https://app.example/a/%2e%2E/b", "https://app.example/b"},
        {"https://app.example/a/.%2e", "https://app.example/"},
        {"https://app.example/a/..x/", "https://app.example/a/..x/"},
        // escapes kept, raw characters escaped part by part
        {"https://app.example/a%2Fb/%zz", "https://app.example/a%2Fb/%zz"},
        {"https://app.example/my notes/\"q\"", "https://app.example/my%20notes/%22q%22"},
        {"https://app.example/caf\xc3\xa9?q=caf\xc3\xa9 'x'#caf\xc3\xa9 `x`",
         "https://app.example/caf%C3%A9?q=caf%C3%A9%20%27x%27#caf%C3%A9%20%60x%60"},
        {"https://app.example/{x}?a=`b`&c#f?#", "https://app.example/%7Bx%7D?a=`b`&c#f?#"},
        {"https://app.example?q#", "https://app.example/?q#"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        auto got = kiln::canonical_web_address(in);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->url.serialized, out);
        EXPECT_FALSE(got->climbed_above_root);
    }

    for (const char* in : {"https://app.example/..", "https://app.example/a/../../etc", "https://app.example/%2e%2e/x"}) {
        SCOPED_TRACE(in);
        auto got = kiln::canonical_web_address(in);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(got->climbed_above_root);
    }
    auto parts = kiln::canonical_web_address("https://App.example:8443/a/../b?x=1#y");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->url.host, "app.example");
    EXPECT_EQ(parts->url.port, 8443);
    EXPECT_EQ(parts->url.path, "/b");
    EXPECT_EQ(parts->url.query, "x=1");
    EXPECT_EQ(parts->url.fragment, "y");
}

TEST(WebAddress, RefusesWhatItCannotBringToThatForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "it is not an address"},
        {"/etc/passwd", "it is not an address"},
        {"file:///etc/passwd", "it is not an https or http address"},
        {"javascript:alert(1)", "it is not an https or http address"},
        {"https://app.example/\nx", "it has control characters in it"},
        {"https://app.example/\x7f", "it has control characters in it"},
        {"https://app.example/\xff", "it is not UTF-8 text"},
        {"https://user:pw@app.example/", "it has a user name or password in it"},
        {"https://@app.example/", "it has a user name or password in it"},
        {"https://", "it names no host"},
        {"https://:443/x", "it names no host"},
        {"https://./x", "it names no host"},
        {"https://app.example:99999/", "its port is not a number from 0 to 65535"},
        {"https://app.example:+1/", "its port is not a number from 0 to 65535"},
        {"https://app.example:8x/", "its port is not a number from 0 to 65535"},
        {"https://caf\xc3\xa9.example/", "its host has characters a host name cannot have here"},
        {"https://app%2eexample%2fx/", "its host has characters a host name cannot have here"},
        {"https://a<b/", "its host has characters a host name cannot have here"},
        {"https://0x7f.1/", "its host is a number in a form other than a.b.c.d"},
        {"https://2130706433/", "its host is a number in a form other than a.b.c.d"},
        {"https://127.000.0.1/", "its host is a number in a form other than a.b.c.d"},
        {"https://[::1/", "its IPv6 host is not closed"},
        {"https://[::g]/", "its IPv6 host is not valid"},
        {"https://[fe80::1%25eth0]/", "its IPv6 host is not valid"},
    };
    for (const auto& [in, why] : cases) {
        SCOPED_TRACE(in);
        auto got = kiln::canonical_web_address(in);
        ASSERT_FALSE(got) << got->url.serialized;
        EXPECT_EQ(got.error().message, why);
    }
}

TEST(LaunchArgument, OpensOnlyPagesOfTheApp) {
    struct Case {
        const char* argument;
        const char* opened;  // nullptr: refused
        std::string_view origin = kOrigin;
    };
    const Case cases[] = {
        // the app's own links: what follows the scheme is a path
        {"nibwright://notes", "https://app.example/notes"},
        {"nibwright://notes/2", "https://app.example/notes/2"},
        {"NIBWRIGHT://notes/2", "https://app.example/notes/2"},
        {"nibwright:notes", "https://app.example/notes"},
        {"nibwright:///notes", "https://app.example/notes"},
        {"nibwright:", "https://app.example/"},
        {"nibwright://", "https://app.example/"},
        {"nibwright://notes/a%20b/%2F?q=a%26b&x=%E2%9C%93#part-2", "https://app.example/notes/a%20b/%2F?q=a%26b&x=%E2%9C%93#part-2"},
        {"nibwright://notes/my draft", "https://app.example/notes/my%20draft"},
        {"nibwright://notes/../chapters/./4", "https://app.example/chapters/4"},
        {"nibwright://?tab=recent", "https://app.example/?tab=recent"},
        {"nibwright://notes", "https://localhost:47443/notes", kDevOrigin},
        // https addresses on the app's origin, as a link would be
        {"https://app.example/notes?x=1#y", "https://app.example/notes?x=1#y"},
        {"https://APP.example:443/notes", "https://app.example/notes"},
        {"https://localhost:47443/notes", "https://localhost:47443/notes", kDevOrigin},
        // never outside the app
        {"nibwright://x/../../etc", nullptr},
        {"nibwright://..", nullptr},
        {"nibwright://%2e%2e/etc/passwd", nullptr},
        {"https://app.example/../../etc", nullptr},
        {"nibwright://user@notes", nullptr},
        {"nibwright://user:pw@notes/x", nullptr},
        {"nibwright://notes:80/x", nullptr},
        {"nibwright://evil.example:443", nullptr},
        {"nibwright://notes\n", nullptr},
        {"nibwright://__shell/flushed?event=reload&nonce=00", nullptr},
        {"https://app.example/__shell/flushed?event=quit", nullptr},
        {"https://elsewhere.example/notes", nullptr},
        {"https://app.example.evil.example/", nullptr},
        {"https://app.example:8443/notes", nullptr},
        {"https://localhost/notes", nullptr, kDevOrigin},
        {"https://user:pw@app.example/notes", nullptr},
        {"http://app.example/notes", nullptr},
        {"file:///etc/passwd", nullptr},
        {"/etc/passwd", nullptr},
        {"notes", nullptr},
        {"./notes", nullptr},
        {"C:\\notes", nullptr},
        {"javascript:alert(1)", nullptr},
        {"mailto:writer@example.org", nullptr},
        {"--help", nullptr},
        {"-h", nullptr},
        {"--", nullptr},
        {"-", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const auto got = nibwright::judge_launch_argument(c.argument, c.origin, "nibwright");
        if (c.opened) {
            ASSERT_TRUE(got.url) << got.refusal;
            EXPECT_EQ(*got.url, c.opened);
        } else {
            EXPECT_FALSE(got.url) << *got.url;
            EXPECT_FALSE(got.refusal.empty());
        }
    }
    const auto huge = nibwright::judge_launch_argument("nibwright://" + std::string(10000, 'a'), kOrigin, "nibwright");
    EXPECT_FALSE(huge.url);
}

TEST(LaunchArgument, RefusalsAreWarnedWithoutCredentialsAndOneAddressAtMostIsTaken) {
    fake::LogCapture logs;
    EXPECT_EQ(nibwright::launch_address({}), std::nullopt);
    EXPECT_EQ(nibwright::launch_address({"--help"}), std::nullopt);
    EXPECT_EQ(nibwright::launch_address({"https://user:secret@elsewhere.example/x?token=1"}), std::nullopt);
    EXPECT_EQ(nibwright::launch_address({"nibwright://notes", "nibwright://other"}), std::nullopt);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "nibwright_lib WARN refused to open \"--help\" from the command line: it is an option, and the "
                  "program takes none",
                  "nibwright_lib WARN refused to open \"https://***@elsewhere.example/x?\u2026\" from the command "
                  "line: it has a user name or password in it",
                  "nibwright_lib WARN refused the command line: it takes one address at most, and was given 2 "
                  "arguments"}));
}

}  // namespace
