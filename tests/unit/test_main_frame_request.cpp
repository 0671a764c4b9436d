// Which requests of a page's process are stopped before they are sent: a
// main-frame document load of another origin, told apart by Fetch metadata
// where WebKit sets it (https) and by the page's own address where it does
// not (http), on a first request and on each redirect.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/main_frame_request.h"

namespace {

using kiln::core::OutgoingRequest;

constexpr const char* kApp = "https://app.example:8443";
constexpr const char* kPage = "https://app.example:8443/notes";

TEST(MainFrameRequest, OnlyMainFrameDocumentsOfOtherOriginsStop) {
    const std::vector<std::string> origins = kiln::core::document_origins({kApp});
    // Fills two fields with different meanings: as the second value, the request carries no Fetch
    // metadata; as the fourth, it is a first request and not a redirect.
    const std::optional<std::string_view> none;
    const struct {
        const char* name;
        OutgoingRequest request;
        bool sent;
    } cases[] = {
        // https: Sec-Fetch-Dest says which.
        {"link to another site", {"https://other.example/t?token=1", "document", "https://other.example/t?token=1", none}, false},
        {"form to another site", {"https://other.example/form", "document", "https://other.example/form", none}, false},
        {"own page", {"https://app.example:8443/page2", "document", "https://app.example:8443/page2", none}, true},
        {"own host, other port", {"https://app.example/", "document", "https://app.example/", none}, false},
        {"own host over http", {"http://app.example:8443/", std::nullopt, "http://app.example:8443/", none}, false},
        {"own host with a trailing dot", {"https://app.example.:8443/", "document", "https://app.example.:8443/", none}, false},
        {"own origin with user info", {"https://u@app.example:8443/", "document", "https://u@app.example:8443/", none}, true},
        {"redirect of the app to another site", {"https://other.example/r", "document", kPage, "https://app.example:8443/go"}, false},
        {"frame of another site", {"https://other.example/frame", "iframe", kPage, none}, true},
        {"frame redirected elsewhere", {"https://third.example/", "iframe", kPage, "https://other.example/frame"}, true},
        {"image", {"https://other.example/i.png", "image", kPage, none}, true},
        {"fetch of the address the main frame is leaving for",
         {"https://other.example/t", "empty", "https://other.example/t", none}, true},
        {"fetch of the page's own address redirected elsewhere", {"https://other.example/", "empty", kPage, kPage}, true},
        // http: no Fetch metadata; the page's address tells.
        {"http link", {"http://other.example/t", none, "http://other.example/t", none}, false},
        {"app redirect to http", {"http://other.example/r", none, kPage, kPage}, false},
        {"http redirect chain", {"http://third.example/", none, "http://other.example/a", "http://other.example/a"}, false},
        {"http subresource", {"http://other.example/i.png", none, kPage, none}, true},
        {"http subresource redirected", {"http://third.example/", none, kPage, "http://other.example/i.png"}, true},
        // Documents that reach no server are the navigation handler's.
        {"data document", {"data:text/html,hi", none, "data:text/html,hi", none}, true},
        {"blob document", {"blob:https://other.example/1-2", none, "blob:https://other.example/1-2", none}, true},
        {"about:blank", {"about:blank", none, "about:blank", none}, true},
        {"unreadable address", {"https://other example/", "document", "https://other example/", none}, false},
    };
    for (const auto& c : cases) {
        // The rows share one assertion line, so this name is what identifies the failing row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiln::core::may_send(c.request, origins), c.sent);
    }
}

TEST(MainFrameRequest, OriginsAreReadAsAPageWritesThem) {
    // Seven entries shrink to three origins, in order of first appearance. Dropping the default
    // port 443 makes the first two equal, and the duplicate is kept once; port 80 goes the same
    // way for http. Path and query are cut off, while the ftp address, the unparsable text and the
    // empty string add nothing.
    EXPECT_EQ(kiln::core::document_origins({"https://app.example:443", "https://app.example", "http://app.example:80/",
                                            "https://app.example:8443/path?q", "ftp://app.example", "not a url", ""}),
              (std::vector<std::string>{"https://app.example", "http://app.example", "https://app.example:8443"}));
    // The origin is configured with 443 written out and the request leaves it out, so they match
    // only because the origin is stored in its short form.
    const auto origins = kiln::core::document_origins({"https://app.example:443"});
    EXPECT_TRUE(kiln::core::may_send({"https://app.example/x", "document", "https://app.example/x", std::nullopt}, origins));
}

}  // namespace
