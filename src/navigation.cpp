#include "navigation.h"

#include <string>

#include "kiln/log.h"
#include "page.h"
#include "nibwright_config.h"

namespace nibwright {

namespace {

// The only schemes handed to the desktop: anything else may name a handler
// that mounts shares, opens local files or runs code.
bool handed_to_desktop(std::string_view scheme) {
    return scheme == "https" || scheme == "http" || scheme == "mailto" || scheme == "tel";
}

// What a browser shows inside a frame. A frame's other navigations go nowhere.
bool frame_content(std::string_view scheme) {
    return scheme == "https" || scheme == "http" || scheme == "data" || scheme == "blob" || scheme == "about";
}

// Documents that never come from a server: in the main frame they would
// stand in for the app.
bool local_document(std::string_view scheme) { return scheme == "blob" || scheme == "about" || scheme == "data"; }

std::string refusal(const kiln::Url& url) {
    if (local_document(url.scheme))
        return "refused to show a " + url.scheme + ": page in place of the app: it is not one of the app's own";
    return "refused to open a " + url.scheme + " link: only http, https, mailto and tel links leave the app";
}

// The acknowledgment a query names, if it names one: the kind, and the
// secret after it when there is one.
std::optional<NavigationDecision> acknowledgment(const std::string& query) {
    for (const flush::FlushKind kind : {flush::FlushKind::Quit, flush::FlushKind::Reload}) {
        const std::string event = kind == flush::FlushKind::Quit ? "event=quit" : "event=reload";
        if (query == event) return NavigationDecision{NavigationOutcome::Acknowledge, kind, std::nullopt};
        const std::string with_secret = event + "&nonce=";
        if (query.rfind(with_secret, 0) == 0 && query.find('&', with_secret.size()) == std::string::npos)
            return NavigationDecision{NavigationOutcome::Acknowledge, kind, query.substr(with_secret.size())};
    }
    return std::nullopt;
}

kiln::NavigationVerdict apply(const kiln::AppHandle& app, const kiln::Url& url, const NavigationDecision& decision,
                              bool in_frame) {
    switch (decision.outcome) {
        case NavigationOutcome::Allow:
            return kiln::NavigationVerdict::Allow;
        case NavigationOutcome::Acknowledge:
            flush::acknowledge(*decision.acknowledged, decision.secret);
            return kiln::NavigationVerdict::Cancel;
        case NavigationOutcome::Refuse:
            // A page can make these as fast as it likes, from any frame.
            if (in_frame)
                kiln::log_limited(kiln::Level::Debug, kLibTarget, "refused frame navigation",
                                  "refused a " + url.scheme + " navigation in a frame");
            else
                kiln::log_limited(kiln::Level::Warn, kLibTarget,
                                  local_document(url.scheme) ? "refused page" : "refused link", refusal(url));
            return kiln::NavigationVerdict::Cancel;
        case NavigationOutcome::OpenExternally:
            break;
    }
    kiln::log_limited(kiln::Level::Info, kLibTarget, "external link", "opening a " + url.scheme + " link externally");
    kiln::OpenerService* opener = app.opener();
    const kiln::Status opened =
        opener != nullptr ? opener->open_url(url.serialized, std::nullopt) : kiln::make_error("no opener service");
    if (!opened)
        kiln::log_limited(kiln::Level::Error, kLibTarget, "external link failed",
                          "could not open a link in the system browser: " + opened.error().message);
    return kiln::NavigationVerdict::Cancel;
}

}  // namespace

bool is_app_document(const kiln::Url& url, std::string_view app_origin) {
    if (app_origin.empty()) return false;
    if (url.scheme == "blob") {
        // A blob: address names the origin of the document that made it.
        auto inner = kiln::parse_url(url.path);
        return inner && inner->scheme == "https" && is_app_document(*inner, app_origin);
    }
    // Byte for byte, port and all: no case folding, no trailing-dot or
    // subdomain leniency, and the same host on another port is another site.
    return url.scheme == "https" && url.has_authority && !url.host.empty() && kiln::origin_of(url) == app_origin;
}

NavigationDecision decide_navigation(const kiln::Url& url, std::string_view app_origin, Frame frame) {
    if (is_app_document(url, app_origin)) {
        // An acknowledgment counts from any frame: telling which one would
        // mean letting the request reach the server. Its secret tells whether
        // it is the page's.
        if (url.scheme == "https" && url.path == kAckPath && url.query) {
            if (auto ack = acknowledgment(*url.query)) return *ack;
        }
        return {};
    }
    if (frame == Frame::Sub)
        return {frame_content(url.scheme) ? NavigationOutcome::Allow : NavigationOutcome::Refuse, std::nullopt,
                std::nullopt};
    return {handed_to_desktop(url.scheme) ? NavigationOutcome::OpenExternally : NavigationOutcome::Refuse,
            std::nullopt, std::nullopt};
}

kiln::NavigationVerdict navigation_policy(const kiln::AppHandle& app, const kiln::NavigationRequest& request) {
    const kiln::Url& url = request.target;
    const std::string& origin = config::app_address().origin;
    if (request.new_window) {
        // The one view would show it in place of the page: the page saves first.
        const NavigationDecision main = decide_navigation(url, origin, Frame::Main);
        if (main.outcome != NavigationOutcome::Allow) return apply(app, url, main, false);
        flush::request_load(app, url.serialized);
        return kiln::NavigationVerdict::Cancel;
    }
    switch (request.frame) {
        case kiln::NavigationFrame::Main:
            return apply(app, url, decide_navigation(url, origin, Frame::Main), false);
        case kiln::NavigationFrame::Sub:
            return apply(app, url, decide_navigation(url, origin, Frame::Sub), true);
        case kiln::NavigationFrame::Unknown:
            break;
    }
    const NavigationDecision main = decide_navigation(url, origin, Frame::Main);
    const NavigationDecision sub = decide_navigation(url, origin, Frame::Sub);
    if (main.outcome == sub.outcome) return apply(app, url, main, false);
    // Where the frames differ, a frame either shows its content or gets a
    // scheme the web view cannot load (mailto:, tel:), which goes nowhere;
    // the main frame's load is judged again before anything of it shows.
    return kiln::NavigationVerdict::LoadInSubFrame;
}

}  // namespace nibwright
