#pragma once
// The navigation policy of the main web view: the top document is always one
// of the application's own (its origin: scheme, host and port);
// acknowledgments complete the flush handshake; web, mail and phone links of
// the main frame open outside the shell; nothing a sub-frame does reaches the
// desktop, and frames show what a browser shows inside them.
#include <optional>
#include <string>
#include <string_view>

#include "flush.h"
#include "kiln/app.h"
#include "kiln/url.h"

namespace nibwright {

enum class NavigationOutcome {
    Allow,           // one of the application's own pages, or content in a frame
    Acknowledge,     // the page's flush acknowledgment: cancel, hand to the handshake
    OpenExternally,  // cancel, open with the desktop's default handler
    Refuse,          // cancel and open nothing
};

enum class Frame { Main, Sub };

struct NavigationDecision {
    NavigationOutcome outcome = NavigationOutcome::Allow;
    std::optional<flush::FlushKind> acknowledged;  // Acknowledge only
    std::optional<std::string> secret;             // Acknowledge only: the secret it echoes, if any
};

// The acknowledgment's address on the app's origin:
//   /__shell/flushed?event=<quit|reload>&nonce=<the event's detail.nonce>
// The form without the nonce (pages written before it) is still taken as an
// acknowledgment, and ignored: it proves nothing.
inline constexpr std::string_view kAckPath = "/__shell/flushed";

// A document of the application: an https address on its origin, or a blob:
// made by one of its pages. `app_origin` as kiln::origin_of gives it.
bool is_app_document(const kiln::Url& url, std::string_view app_origin);
NavigationDecision decide_navigation(const kiln::Url& url, std::string_view app_origin, Frame frame);

// The web view's navigation handler.
kiln::NavigationVerdict navigation_policy(const kiln::AppHandle& app, const kiln::NavigationRequest& request);

}  // namespace nibwright
