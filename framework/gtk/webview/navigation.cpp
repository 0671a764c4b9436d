// A window's navigation handler, applied to its web view.
//
// WebKitGTK facts this file leans on (2.50, 4.1 API, checked on this stack):
// - A navigation decision carries no frame: a sub-frame's navigation looks
//   exactly like the main frame's (same type, request and headers; a click
//   in either has the same user gesture, mouse button and modifiers). Only a
//   redirect's request carries Sec-Fetch-Dest there.
// - A response decision tells the main frame's main resource apart
//   (webkit_response_policy_decision_is_main_frame_main_resource).
// - "load-failed" is emitted for the main frame only. A main-frame load of a
//   scheme WebKit cannot load (mailto:, tel:, made-up ones) fails there with
//   WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI before any request leaves; in a
//   sub-frame the same load fails without any signal.
// - Ignoring a main-frame response ends the load with
//   WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE and leaves
//   the page as it was.
// - A main-frame navigation that is used fires the page's "beforeunload"
//   first; with a handler that asks, a BEFORE_UNLOAD_CONFIRM dialog follows.
// - "resource-load-started" for the main frame's main resource comes before
//   its response decision, with the first request of a redirect chain. It
//   follows the load's "load-changed" STARTED at once, and is the first
//   signal to name a page-started load's address: the view's URI still names
//   the old page then. By then the request is on its way: the server has it
//   within milliseconds of the signal, before or after.
// - So the web process extension (extension/web_extension.cpp) stops a
//   main-frame request for another origin before it is sent, the first one
//   and each redirect, and says so in a user message. A stopped redirect
//   fails the load as cancelled; a stopped first request fails it as one the
//   view cannot show, with kStoppedUri as its address. Either way the page
//   stays, unless "load-failed" lets WebKit show its error page.
// - An about: document (about:blank, which a frame of another origin can send
//   the top to on a click) is shown without a request or a response: neither
//   signal above comes, and the old document is gone by the time
//   "load-changed" STARTED arrives. Only the page's "beforeunload" runs in
//   between, and only a page that asks brings a dialog.
#include "core/main_frame_request.h"
#include "gtk/internal.h"
#include "gtk/webview/web_extension_protocol.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

// What a leave confirmation of the page is about, by the last decision.
enum class Leaving {
    Ask,       // the page's own question, for the user
    Silently,  // a load started only to learn its frame: stopped before anything changes
    Refuse,    // such a load that cannot be stopped once it goes ahead (about:)
};

struct NavigationContext {
    std::weak_ptr<WindowImpl> window;
    Leaving leaving = Leaving::Ask;
    std::string leaving_uri;  // Refuse: the load's address
    // The main-frame load stopped as it started and handed to the handler's
    // care: its later reports are not asked about again.
    std::string handed_over;
    // The current main-frame load was judged as the main frame's before it
    // could show anything.
    bool judged = false;
    // The last main-frame document the handler allowed: where the view goes
    // back to when a document it refused was shown all the same.
    std::string last_allowed;
};

constexpr std::string_view kBlank = "about:blank";

// The window's own status page on its way: it shows as about:blank.
bool own_page(const WindowImpl& window, const char* uri) {
    return uri != nullptr && uri == kBlank && view_health_own_page_pending(window);
}

NavigationVerdict ask(WindowImpl& window, const char* raw, NavigationFrame frame, bool new_window = false) {
    const auto& handler = window.options().on_navigation;
    if (!handler) return NavigationVerdict::Allow;
    // Not the page's navigation: the window's own.
    if (own_page(window, raw)) return NavigationVerdict::Allow;
    auto url = parse_url(raw != nullptr ? raw : "");
    if (!url) {
        // Whatever cannot be read cannot be judged: it does not load.
        log_limited(Level::Warn, "kiln", "unreadable URL",
                    "refused a navigation to an unreadable URL: " + url.error().message);
        return NavigationVerdict::Cancel;
    }
    return handler(NavigationRequest{std::move(*url), frame, new_window});
}

constexpr const char* kFirstUri = "kiln-first-uri";

// Whether the web process extension stops this main-frame load before its
// request is sent.
bool stopped_in_page(const WindowImpl& window, const char* uri) {
    auto app = window.app_impl();
    if (!app || app->extension_origins_.empty()) return false;
    return !core::may_send({uri, "document", uri, std::nullopt}, app->extension_origins_);
}

// The main frame shows a load only if the handler allows both where it
// started and where it ended: a load that began as another site's must not
// come back into the view by a redirect. The start is asked first, so a
// refused link is the one that was followed.
NavigationVerdict main_frame_verdict(WindowImpl& window, WebKitWebView* view, const char* uri) {
    if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) {
        const auto* first = static_cast<const char*>(g_object_get_data(G_OBJECT(resource), kFirstUri));
        if (first != nullptr && uri != nullptr && std::string_view(first) != uri &&
            ask(window, first, NavigationFrame::Main) != NavigationVerdict::Allow)
            return NavigationVerdict::Cancel;
    }
    return ask(window, uri, NavigationFrame::Main);
}

// A main-frame load that may not be shown is handed to the handler as soon
// as it names its address, and stopped before its answer comes unless the
// page's process stopped it before its request; the response decision stays
// as the backstop.
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                              gpointer data) {
    if (webkit_web_view_get_main_resource(view) != resource || request == nullptr) return;
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr) return;
    g_object_set_data_full(G_OBJECT(resource), kFirstUri, g_strdup(uri), g_free);
    auto* ctx = static_cast<NavigationContext*>(data);
    auto window = ctx->window.lock();
    ctx->judged = true;
    if (!window || ask(*window, uri, NavigationFrame::Main) == NavigationVerdict::Allow) return;
    ctx->handed_over = uri;
    // Stopping the view as well would end the page's own loads in flight.
    if (!stopped_in_page(*window, uri)) webkit_web_view_stop_loading(view);
}

bool handed_over(NavigationContext* ctx, WebKitWebView* view, const char* uri) {
    if (ctx->handed_over.empty()) return false;
    if (uri != nullptr && ctx->handed_over == uri) return true;
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    const auto* first = resource != nullptr ? static_cast<const char*>(g_object_get_data(G_OBJECT(resource), kFirstUri))
                                            : nullptr;
    return first != nullptr && ctx->handed_over == first;
}

// The page's process stopped a main-frame request before it was sent (the
// load fails by itself): the handler gets the address, once per load.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), kMainFrameRequestStopped) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return TRUE;
    const char* uri = nullptr;
    g_variant_get(params, "(&s)", &uri);
    auto* ctx = static_cast<NavigationContext*>(data);
    auto window = ctx->window.lock();
    log_limited(Level::Info, "kiln", "main-frame request stopped",
                "stopped a main-frame request to another origin before it was sent");
    if (!window || handed_over(ctx, view, uri)) return TRUE;
    ctx->handed_over = uri;
    if (ask(*window, uri, NavigationFrame::Main) == NavigationVerdict::Allow)
        log_limited(Level::Warn, "kiln", "main frame origin",
                    "a main-frame load was stopped: its origin is not one the main frame may load from");
    return TRUE;
}

const char* request_uri(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    WebKitURIRequest* request = nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        request = webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    } else {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        request = webkit_navigation_action_get_request(action);
    }
    return request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* ctx = static_cast<NavigationContext*>(data);
    auto window = ctx->window.lock();
    if (!window) return FALSE;
    const char* raw = request_uri(decision, type);
    const std::string uri = raw != nullptr ? raw : "";
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            const NavigationVerdict verdict = ask(*window, uri.c_str(), NavigationFrame::Unknown);
            ctx->leaving = Leaving::Ask;
            if (verdict == NavigationVerdict::LoadInSubFrame) {
                ctx->leaving = uri.rfind("about:", 0) == 0 ? Leaving::Refuse : Leaving::Silently;
                ctx->leaving_uri = uri;
            }
            if (verdict == NavigationVerdict::Cancel) webkit_policy_decision_ignore(decision);
            else webkit_policy_decision_use(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            ctx->leaving = Leaving::Ask;
            // No second window: a target the main frame may show loads in this view.
            webkit_policy_decision_ignore(decision);
            if (ask(*window, uri.c_str(), NavigationFrame::Main, true) == NavigationVerdict::Allow)
                webkit_web_view_load_uri(view, uri.c_str());
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // Sub-frames show what the web view would; the main frame only
            // what the handler allows there, whatever it said before.
            if (!webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
                return FALSE;
            ctx->judged = true;
            if (!handed_over(ctx, view, uri.c_str()) &&
                main_frame_verdict(*window, view, uri.c_str()) == NavigationVerdict::Allow)
                return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// A main-frame load that failed before showing anything: now its frame is known.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
    auto* ctx = static_cast<NavigationContext*>(data);
    ctx->leaving = Leaving::Ask;
    // Stopped in the page's process and handed on already; the page stays.
    if (g_strcmp0(uri, kStoppedUri) == 0) return TRUE;
    auto window = ctx->window.lock();
    if (!window || event == WEBKIT_LOAD_COMMITTED || error == nullptr) return FALSE;
    // Stopped on purpose (by a response decision, a newer load, a download):
    // already dealt with.
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD))
        return FALSE;
    if (handed_over(ctx, view, uri)) return TRUE;
    if (main_frame_verdict(*window, view, uri) == NavigationVerdict::Allow) return FALSE;  // the error page
    return TRUE;  // the page stays as it was
}

// A main-frame document that committed without being judged as the main
// frame's (an about: one) is judged now; one the handler refuses gives way
// at once to the last document it allowed.
void committed(NavigationContext* ctx, WebKitWebView* view) {
    auto window = ctx->window.lock();
    const char* raw = webkit_web_view_get_uri(view);
    if (!window || raw == nullptr) return;
    const std::string uri = raw;
    // The window's own status page is no document of the handler's.
    if (own_page(*window, raw)) return;
    if (!ctx->judged) {
        if (ask(*window, uri.c_str(), NavigationFrame::Main) != NavigationVerdict::Allow) {
            const std::string back = ctx->last_allowed.empty() ? window->options().url : ctx->last_allowed;
            log(Level::Warn, "kiln", "a page the navigation handler refused was shown; loading " + back + " again");
            webkit_web_view_load_uri(view, back.c_str());
            return;
        }
    }
    ctx->last_allowed = uri;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* ctx = static_cast<NavigationContext*>(data);
    ctx->leaving = Leaving::Ask;
    if (event == WEBKIT_LOAD_STARTED) {
        ctx->handed_over.clear();
        ctx->judged = false;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        committed(ctx, view);
    }
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
    auto* ctx = static_cast<NavigationContext*>(data);
    if (close_asking_takes(view, dialog)) return TRUE;
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
    switch (std::exchange(ctx->leaving, Leaving::Ask)) {
        case Leaving::Ask:
            return FALSE;
        case Leaving::Silently:
            // The load only runs to learn its frame; in the main frame it is
            // stopped before anything changes, so there is nothing to ask
            // the user about.
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
            return TRUE;
        case Leaving::Refuse: {
            // The page is about to be left for a load that cannot be stopped
            // later if it is the main frame's (a frame leaving for it asks its
            // own document, which then stays too). The handler has the last
            // word; anything but Allow stays.
            auto window = ctx->window.lock();
            if (window && ask(*window, ctx->leaving_uri.c_str(), NavigationFrame::Main) == NavigationVerdict::Allow)
                return FALSE;
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* ctx = static_cast<NavigationContext*>(data);
    auto window = ctx->window.lock();
    if (!window) return nullptr;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw = webkit_uri_request_get_uri(request);
    const std::string uri = raw != nullptr ? raw : "";
    // window.open() with no address has nothing to judge or show.
    if (uri.empty() || uri == "about:blank") return nullptr;
    if (ask(*window, uri.c_str(), NavigationFrame::Main, true) == NavigationVerdict::Allow)
        webkit_web_view_load_uri(view, uri.c_str());
    return nullptr;
}

}  // namespace

void attach_navigation(WindowImpl& window) {
    WebKitWebView* view = window.web_view();
    auto* ctx = new NavigationContext{};
    ctx->window = window.weak_from_this();
    g_object_set_data_full(G_OBJECT(view), "kiln-navigation", ctx,
                           [](gpointer p) { delete static_cast<NavigationContext*>(p); });
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), ctx);
    g_signal_connect(view, "create", G_CALLBACK(on_create), ctx);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), ctx);
    g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), ctx);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), ctx);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), ctx);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), ctx);
}

}  // namespace kiln::gtk
