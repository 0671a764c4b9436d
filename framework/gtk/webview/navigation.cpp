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
#include "core/navigation_book.h"
#include "gtk/internal.h"
#include "gtk/webview/web_extension_protocol.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

// The window's bookkeeping (core/navigation_book.h) and the main resource it
// knows the first address of, watched so that a freed one is never taken
// for a later one at the same address.
struct NavigationContext {
    NavigationContext(std::weak_ptr<WindowImpl> w, core::NavigationBook b) : window(std::move(w)), book(std::move(b)) {}
    ~NavigationContext() { watch(nullptr); }
    NavigationContext(const NavigationContext&) = delete;
    NavigationContext& operator=(const NavigationContext&) = delete;

    void watch(WebKitWebResource* resource) {
        if (watched != nullptr) g_object_weak_unref(watched, resource_gone, this);
        watched = resource != nullptr ? G_OBJECT(resource) : nullptr;
        if (watched != nullptr) g_object_weak_ref(watched, resource_gone, this);
    }
    static void resource_gone(gpointer data, GObject* gone) {
        auto* self = static_cast<NavigationContext*>(data);
        self->book.resource_gone(gone);
        if (self->watched == gone) self->watched = nullptr;
    }

    std::weak_ptr<WindowImpl> window;
    core::NavigationBook book;
    GObject* watched = nullptr;
};

void write_log(const core::LogLine& line) { core::write(line, "kiln"); }

std::string_view text(const char* uri) { return uri != nullptr ? std::string_view(uri) : std::string_view(); }

// Whether the web process extension stops this main-frame load before its
// request is sent.
bool stopped_in_page(const WindowImpl& window, const char* uri) {
    auto app = window.app_impl();
    if (!app || app->extension_origins_.empty()) return false;
    return !core::may_send({uri, "document", uri, std::nullopt}, app->extension_origins_);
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
    auto* ctx = static_cast<NavigationContext*>(data);
    auto window = ctx->window.lock();
    if (!window) return;
    ctx->watch(resource);
    if (ctx->book.main_resource_started(resource, uri, stopped_in_page(*window, uri)))
        webkit_web_view_stop_loading(view);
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
    ctx->book.request_stopped_in_page(webkit_web_view_get_main_resource(view), text(uri));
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
    ProbeSpan span("navigation");
    auto* ctx = static_cast<NavigationContext*>(data);
    if (!ctx->window.lock()) return FALSE;
    const char* raw = request_uri(decision, type);
    const std::string uri = raw != nullptr ? raw : "";
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            if (ctx->book.navigation_action(uri)) webkit_policy_decision_use(decision);
            else webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            if (auto load = ctx->book.new_window(uri)) webkit_web_view_load_uri(view, load->c_str());
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            // Sub-frames show what the web view would.
            if (!webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
                return FALSE;
            if (ctx->book.main_frame_response(webkit_web_view_get_main_resource(view), uri)) return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
    }
    return FALSE;
}

// A main-frame load that failed before showing anything: now its frame is known.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
    ProbeSpan span("navigation");
    auto* ctx = static_cast<NavigationContext*>(data);
    const bool stopped = g_strcmp0(uri, kStoppedUri) == 0;
    std::optional<core::NavigationBook::LoadError> kind;
    if (error != nullptr) {
        kind = g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                       g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                       g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)
                   ? core::NavigationBook::LoadError::StoppedOnPurpose
                   : core::NavigationBook::LoadError::Other;
    }
    // Without its window only the page's own stop still keeps the page.
    const bool after_commit = event == WEBKIT_LOAD_COMMITTED || !ctx->window.lock();
    std::optional<std::string_view> failed;
    if (uri != nullptr) failed = uri;
    return ctx->book.load_failed(webkit_web_view_get_main_resource(view), failed, after_commit, kind, stopped) ? TRUE
                                                                                                              : FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    ProbeSpan span("navigation");
    auto* ctx = static_cast<NavigationContext*>(data);
    ctx->book.load_changed();
    if (event == WEBKIT_LOAD_STARTED) {
        ctx->book.load_started();
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        // A document that committed without being judged as the main
        // frame's (an about: one) is judged now; a refused one gives way at
        // once to the last document the handler allowed.
        const char* raw = webkit_web_view_get_uri(view);
        if (!ctx->window.lock() || raw == nullptr) return;
        if (auto back = ctx->book.committed(raw)) webkit_web_view_load_uri(view, back->c_str());
    }
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
    auto* ctx = static_cast<NavigationContext*>(data);
    if (close_asking_takes(view, dialog)) return TRUE;
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
    switch (ctx->book.leave_confirmation()) {
        case core::NavigationBook::Leave::PassOn:
            return FALSE;
        case core::NavigationBook::Leave::Confirm:
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
            return TRUE;
        case core::NavigationBook::Leave::Stay:
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
            return TRUE;
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* ctx = static_cast<NavigationContext*>(data);
    if (!ctx->window.lock()) return nullptr;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (auto load = ctx->book.create(text(webkit_uri_request_get_uri(request))))
        webkit_web_view_load_uri(view, load->c_str());
    return nullptr;
}

}  // namespace

void attach_navigation(WindowImpl& window) {
    WebKitWebView* view = window.web_view();
    std::weak_ptr<WindowImpl> weak = window.weak_from_this();
    // The window's own status page on its way shows as about:blank.
    auto own_page_pending = [weak] {
        auto w = weak.lock();
        return w && view_health_own_page_pending(*w);
    };
    auto* ctx = new NavigationContext(
        weak, core::NavigationBook(window.options().on_navigation, own_page_pending, window.options().url, write_log));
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
