// Calls from pages into the framework, each checked against the configured
// grants: the web view's own permission requests (notifications, camera,
// geolocation ...) and a small injected script API whose calls go to the
// application's registry of page operations (kiln/page_calls.h).
#include <nlohmann/json.hpp>

#include <deque>
#include <string>

#include "gtk/internal.h"
#include "gtk/webview/main_frame.h"
#include "gtk/webview/transfer.h"
#include "kiln/log.h"
#include "kiln/page_calls.h"
#include "kiln/permissions.h"

namespace kiln::gtk {

namespace {

namespace op = page_operation;

constexpr const char* kWorld = kBridgeWorld;
constexpr const char* kHandler = "kiln";
constexpr std::string_view kTarget = "kiln";

// The page's side, in the page's own world, in top-level documents of the
// frontend's own origin only: window.kiln.invoke(operation, args). Both
// scripts are functions of that origin, and of the names of the operations
// they call themselves.
constexpr const char* kPageApi = R"JS((origin, names) => {
  "use strict";
  if (window.kiln || self.origin !== origin) return;
  // WebKit answers a request made without a click "denied", even for an
  // origin that has the permission already; the standard answers the
  // permission as it stands.
  if (typeof Notification === "function" && typeof Notification.requestPermission === "function") {
    const ask = Notification.requestPermission;
    Object.defineProperty(Notification, "requestPermission", {
      configurable: true, writable: true,
      value: function requestPermission(callback) {
        if (Notification.permission !== "granted") return ask.call(Notification, callback);
        if (typeof callback === "function") setTimeout(() => callback("granted"), 0);
        return Promise.resolve("granted");
      },
    });
  }
  const pending = new Map();
  let next = 1;
  window.addEventListener("message", (e) => {
    const d = e.data;
    if (e.source !== window || !d || typeof d.__kilnReply !== "number") return;
    const p = pending.get(d.__kilnReply);
    if (!p) return;
    pending.delete(d.__kilnReply);
    if (d.ok) p.resolve(d.value); else p.reject(new Error(d.error));
  });
  const invoke = (operation, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    window.postMessage({ __kilnCall: id, operation: String(operation), args: args === undefined ? {} : args },
                       location.origin);
  });
  const api = Object.freeze({
    invoke(operation, args) {
      return invoke(operation, args);
    },
  });
  Object.defineProperty(window, "kiln", { value: api, enumerable: false, configurable: false, writable: false });

  // The Badging API, shown on the desktop's launcher: a count, or with no
  // argument a mark without one; 0 clears it. The argument is converted as
  // WebIDL's [EnforceRange] unsigned long long is, and a bad one rejects.
  const badge = (value) => invoke(names.setBadge, { badge: value }).then(
    () => undefined, (e) => { throw new DOMException(String(e && e.message), "NotAllowedError"); });
  const badging = {
    setAppBadge(...args) {
      if (args.length === 0 || args[0] === undefined) return badge("flag");
      let n;
      try {
        n = Number(args[0]);
      } catch (e) {
        return Promise.reject(e);
      }
      if (!Number.isFinite(n)) return Promise.reject(new TypeError("setAppBadge: the value is not a finite number"));
      n = Math.trunc(n);
      if (n < 0 || n > Number.MAX_SAFE_INTEGER)
        return Promise.reject(new TypeError("setAppBadge: the value is outside the range of unsigned long long"));
      return badge(n);
    },
    clearAppBadge() {
      return badge(0);
    },
  };
  for (const name of Object.keys(badging))
    Object.defineProperty(Navigator.prototype, name, { value: badging[name], writable: true, enumerable: true,
                                                       configurable: true });
})JS";

// The bridge, in a world of its own that page scripts cannot reach, top frame
// only. It takes calls posted by this very window (never by another frame)
// and hands them to the native side, each with the document's own origin and
// a token drawn for this document alone; it announces the token once the
// document is in place, and again when the document comes back from the
// back-forward cache. The framework's own modules in that world (`modules`,
// functions of `request`) ask the native side through the same channel, in
// a form no page call can take.
constexpr const char* kBridge = R"JS((origin, modules, names) => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kiln;
  if (!handler || self.origin !== origin) return;
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const token = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  const post = (message) => handler.postMessage(JSON.stringify(Object.assign({ token, origin: self.origin }, message)));
  const send = (operation, args) => post({ operation, args });
  const request = (name, args) => post({ request: name, args: args === undefined ? {} : args });
  const announce = () => post({ ready: true }).catch(() => {});
  announce();
  window.addEventListener("pageshow", (e) => { if (e.persisted) announce(); });
  window.addEventListener("message", async (e) => {
    const d = e.data;
    if (e.source !== window || e.origin !== location.origin || !d || typeof d.__kilnCall !== "number") return;
    let reply;
    try {
      reply = { __kilnReply: d.__kilnCall, ok: true, value: await send(String(d.operation), d.args) };
    } catch (err) {
      reply = { __kilnReply: d.__kilnCall, ok: false, error: String((err && err.message) || err) };
    }
    window.postMessage(reply, location.origin);
  });
  window.addEventListener("keydown", (e) => {
    if (e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && (e.key === "I" || e.key === "i")) {
      e.preventDefault();
      send(names.toggleDevtools, {}).catch(() => {});
    }
  }, true);
  for (const module of modules) module(request);
})JS";

// Pages are remote content: the framework serves no pages of its own. A
// caller is judged by the document that called, never by the view's address:
// that names a new load at once, while the old document still runs.
Caller caller_of(WindowImpl& window, std::optional<Url> document_origin) {
    Caller caller;
    caller.window = window.label();
    caller.url = std::move(document_origin);
    return caller;
}

// The top document's origin, once a document has committed.
std::optional<Url> top_origin(WindowImpl& window) {
    WebKitWebView* view = window.web_view();
    if (view == nullptr) return std::nullopt;
    return track_main_frame(view).origin();
}

// A script that runs `fn` (the text of a function) with these arguments,
// each the text of a script value.
std::string applied(const char* fn, const std::vector<std::string>& args) {
    std::string text = std::string("(") + fn + ")(";
    for (std::size_t i = 0; i < args.size(); ++i) text += (i == 0 ? "" : ", ") + args[i];
    return text + ");";
}

std::string functions(const std::vector<const char*>& modules) {
    std::string text = "[";
    for (const char* module : modules) text += std::string("(") + module + "),";
    return text + "]";
}

struct CallContext {
    std::weak_ptr<WindowImpl> window;
    std::weak_ptr<AppImpl> app;
};

// A notification of the page's, shown by the application's service.
// Answered at once; the desktop's own answer comes later. `logged`: the
// service said why it refused.
Status show_notification(AppImpl& app, Notification notification, bool& logged) {
    NotificationService* service = app.notification();
    if (service == nullptr) return make_error("no notification service");
    if (Status s = service->show(std::move(notification),
                                 [](Status shown) {
                                     if (!shown)
                                         log_limited(Level::Warn, kTarget, "notification failed",
                                                     "could not show a notification: " + shown.error().message);
                                 });
        !s) {
        logged = true;
        return s;
    }
    return {};
}

// The reply WebKit waits for, given once through the registry's reply: a
// refusal is logged (unless the operation said it already), and the answer
// goes back as a value made in the page's context.
PageCallReply reply_to(WebKitScriptMessageReply* reply, JSCContext* context, std::string operation) {
    webkit_script_message_reply_ref(reply);
    if (context != nullptr) g_object_ref(context);
    return PageCallReply([reply, context, operation = std::move(operation)](Result<nlohmann::json> answer,
                                                                            bool logged) {
        if (!answer && !logged)
            log_limited(Level::Warn, kTarget, "refused page call",
                        operation.empty() ? "refused a page call: " + answer.error().message
                                          : "refused a page call to " + operation + ": " + answer.error().message);
        if (!answer || context == nullptr) {
            webkit_script_message_reply_return_error_message(reply,
                                                             answer ? "the page is gone" : answer.error().message.c_str());
        } else {
            const std::string text = answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            JSCValue* value = jsc_value_new_from_json(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        }
        webkit_script_message_reply_unref(reply);
        if (context != nullptr) g_object_unref(context);
    });
}

// A message from the bridge, read as it arrives.
struct BridgeMessage {
    std::string token;
    std::optional<Url> sender;  // the calling document's origin, as the bridge saw it
    bool ready = false;         // the document announcing its token
    std::string operation;
    std::string request;  // one of the framework's own, from the bridge's world
    nlohmann::json args;
};

std::optional<BridgeMessage> read_message(JSCValue* value) {
    if (!jsc_value_is_string(value)) return std::nullopt;
    char* text = jsc_value_to_string(value);
    auto parsed = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
    g_free(text);
    if (!parsed.is_object() || !parsed.contains("token") || !parsed["token"].is_string() ||
        !parsed.contains("origin") || !parsed["origin"].is_string())
        return std::nullopt;
    BridgeMessage m;
    m.token = parsed["token"].get<std::string>();
    if (auto url = parse_url(parsed["origin"].get<std::string>())) m.sender = std::move(*url);
    m.ready = parsed.contains("ready") && parsed["ready"].is_boolean() && parsed["ready"].get<bool>();
    if (parsed.contains("operation") && parsed["operation"].is_string()) {
        m.operation = parsed["operation"].get<std::string>();
        m.args = parsed.value("args", nlohmann::json::object());
    } else if (parsed.contains("request") && parsed["request"].is_string()) {
        m.request = parsed["request"].get<std::string>();
        m.args = parsed.value("args", nlohmann::json::object());
    }
    if (m.token.empty() || !m.sender || (!m.ready && m.operation.empty() && m.request.empty())) return std::nullopt;
    return m;
}

// Page calls are taken from WebKit as they come and handled from the event
// loop a few milliseconds' worth at a time, in order. A page can make
// thousands at once, and each answer costs WebKit a message to the page's
// process: handled inside WebKit's own delivery they would hold the loop for
// all of them.
class CallQueue {
public:
    struct Call {
        std::weak_ptr<WindowImpl> window;
        std::weak_ptr<AppImpl> app;
        // Judged when the page called: by the calling document, and whether
        // it was the one shown then.
        Caller caller;
        std::optional<Error> refused;
        std::string operation;
        nlohmann::json args;
        std::optional<PageCallReply> reply;
    };

    void push(Call call) {
        calls_.push_back(std::move(call));
        if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
    }

private:
    static constexpr gint64 kBudgetUs = 3000;

    static gboolean drain(gpointer data) {
        auto* self = static_cast<CallQueue*>(data);
        const gint64 until = g_get_monotonic_time() + kBudgetUs;
        do {
            Call call = std::move(self->calls_.front());
            self->calls_.pop_front();
            handle(std::move(call));
        } while (!self->calls_.empty() && g_get_monotonic_time() < until);
        if (!self->calls_.empty()) return G_SOURCE_CONTINUE;
        self->source_ = 0;
        return G_SOURCE_REMOVE;
    }

    static void handle(Call call) {
        auto window = call.window.lock();
        auto app = call.app.lock();
        if (!window || !app || !window->alive()) return call.reply->fail("the window is gone");
        if (call.refused) return call.reply->fail(call.refused->message);
        app->page_calls_.call(app->config_.grants, std::move(call.operation), std::move(call.caller),
                              std::move(call.args), std::move(*call.reply));
    }

    std::deque<Call> calls_;
    guint source_ = 0;
};

CallQueue& call_queue() {
    // Never destroyed: the program ends with _exit.
    static CallQueue* q = new CallQueue;
    return *q;
}

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    ProbeSpan span("page-call");
    auto* ctx = static_cast<CallContext*>(data);
    CallQueue::Call call;
    call.window = ctx->window;
    call.app = ctx->app;
    JSCContext* context = jsc_value_get_context(value);
    std::optional<BridgeMessage> message = read_message(value);
    auto window = ctx->window.lock();
    if (!message) {
        call.refused = make_error("malformed call");
    } else if (window && window->alive()) {
        core::MainFrameDocument& document = track_main_frame(window->web_view());
        if (message->ready) {
            // In step with the view's load events, which are not queued.
            document.bridge_ready(message->token);
            JSCValue* none = jsc_value_new_null(context);
            webkit_script_message_reply_return_value(reply, none);
            g_object_unref(none);
            return TRUE;
        }
        if (Status current = document.accepts_call(message->token); !current) {
            call.refused = current.error();
        } else if (!message->request.empty()) {
            // Answered by the module's native side, when it is done.
            if (auto app = ctx->app.lock()) {
                bridge_request(*app, *window, message->request, message->args, reply, context);
                return TRUE;
            }
            call.refused = make_error("the application is gone");
        }
        call.caller = caller_of(*window, std::move(message->sender));
        call.operation = std::move(message->operation);
        call.args = std::move(message->args);
    }
    call.reply = reply_to(reply, context, call.operation);
    call_queue().push(std::move(call));
    return TRUE;
}

// Everything the table does not grant stays refused, without a prompt.
//
// A notification request carries no origin. WebKit sends one only for a
// document of the top document's own origin (a frame of another origin is
// refused before it gets here), and its answer holds for that whole origin:
// a refusal would take a granted origin's permission away. So the top
// document's origin decides: its own requests, and its same-origin frames',
// are answered as granted when the table grants it, and nothing else is.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* ctx = static_cast<CallContext*>(data);
    auto window = ctx->window.lock();
    auto app = ctx->app.lock();
    if (window && app && WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) &&
        check_permission(app->config_.grants, op::kNotificationRequestPermission,
                         caller_of(*window, top_origin(*window)))) {
        webkit_permission_request_allow(request);
        return TRUE;
    }
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_query_permission(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) {
    auto* ctx = static_cast<CallContext*>(data);
    auto window = ctx->window.lock();
    auto app = ctx->app.lock();
    WebKitPermissionState state = WEBKIT_PERMISSION_STATE_DENIED;
    const char* name = webkit_permission_state_query_get_name(query);
    if (window && app && name != nullptr && std::string_view(name) == "notifications") {
        WebKitSecurityOrigin* origin = webkit_permission_state_query_get_security_origin(query);
        gchar* origin_text = origin != nullptr ? webkit_security_origin_to_string(origin) : nullptr;
        // The asking frame's own origin, not the top page's, decides.
        Caller caller = caller_of(*window, std::nullopt);
        if (origin_text != nullptr) {
            if (auto url = parse_url(origin_text)) caller.url = std::move(*url);
            g_free(origin_text);
        }
        if (check_permission(app->config_.grants, op::kNotificationPermissionState, caller))
            state = WEBKIT_PERMISSION_STATE_GRANTED;
    }
    webkit_permission_state_query_finish(query, state);
    return TRUE;
}

// As a browser does: a click on the desktop's notification brings the window
// forward and tells the page, and its close lets go of it.
Notification page_notification_events(WindowImpl& window, WebKitNotification* notification) {
    auto held = std::shared_ptr<WebKitNotification>(WEBKIT_NOTIFICATION(g_object_ref(notification)),
                                                    [](WebKitNotification* n) { g_object_unref(n); });
    Notification events;
    events.on_click = [held, weak = window.weak_from_this()](const std::string& activation_token) {
        auto target = weak.lock();
        if (!target || !target->alive()) return;
        GtkWindow* win = target->gtk_window();
        gtk_widget_show(GTK_WIDGET(win));
        gtk_window_deiconify(win);
        // The desktop's token lets the window take the focus (X11 startup id,
        // Wayland activation token).
        if (!activation_token.empty()) gtk_window_set_startup_id(win, activation_token.c_str());
        gtk_window_present(win);
        if (WebKitWebView* view = target->web_view()) gtk_widget_grab_focus(GTK_WIDGET(view));
        webkit_notification_clicked(held.get());
    };
    events.on_closed = [held] { webkit_notification_close(held.get()); };
    return events;
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
    auto* ctx = static_cast<CallContext*>(data);
    auto window = ctx->window.lock();
    auto app = ctx->app.lock();
    if (!window || !app) return TRUE;
    const char* t = webkit_notification_get_title(notification);
    const char* b = webkit_notification_get_body(notification);
    // WebKit shows nothing for an origin without permission, and only granted
    // origins have it; the top document must be one the table lets show.
    bool logged = false;
    Status result;
    if (auto grant = check_permission(app->config_.grants, op::kNotificationShow,
                                      caller_of(*window, top_origin(*window)));
        !grant) {
        result = grant.error();
    } else {
        Notification shown = page_notification_events(*window, notification);
        shown.title = t != nullptr ? t : "";
        shown.body = b != nullptr ? b : "";
        result = show_notification(*app, std::move(shown), logged);
    }
    if (!result) {
        if (!logged)
            log_limited(Level::Warn, kTarget, "refused notification",
                        "refused a notification: " + result.error().message);
        webkit_notification_close(notification);
    }
    return TRUE;
}

}  // namespace

void register_page_operations(AppImpl& owner) {
    PageCallRegistry& calls = owner.page_calls_;
    const std::weak_ptr<AppImpl> weak = owner.weak_from_this();
    calls.add(op::kOpenUrl, op::kOpenUrl, [weak](const PageCall& call, PageCallReply reply) {
        auto app = weak.lock();
        const nlohmann::json& args = call.args;
        if (!args.is_object() || !args.contains("url") || !args["url"].is_string())
            return reply.fail(std::string(op::kOpenUrl) + " needs a url");
        const std::string url = args["url"].get<std::string>();
        if (!call.scope.empty() && !scope_allows(call.scope, url))
            return reply.fail("the URL is outside the allowed scope");
        if (!app || app->opener() == nullptr) return reply.fail("no opener service");
        if (Status s = app->opener()->open_url(url, std::nullopt); !s) return reply.fail(s.error().message);
        reply.answer(nullptr);
    });
    calls.add(op::kToggleDevtools, op::kToggleDevtools, [weak](const PageCall& call, PageCallReply reply) {
        auto app = weak.lock();
        auto window = app ? app->window_impl(call.caller.window) : nullptr;
        WebKitWebView* view = window ? window->web_view() : nullptr;
        if (view == nullptr) return reply.fail("the web view is gone");
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
        if (webkit_web_inspector_get_web_view(inspector) != nullptr) webkit_web_inspector_close(inspector);
        else webkit_web_inspector_show(inspector);
        reply.answer(nullptr);
    });
    calls.add(op::kLauncherSetBadge, op::kLauncherSetBadge, [weak](const PageCall& call, PageCallReply reply) {
        // A count up to 2^53 - 1 (what the page's numbers hold exactly), 0 for none, or "flag".
        const auto value = call.args.is_object() ? call.args.value("badge", nlohmann::json()) : nlohmann::json();
        LauncherBadge badge;
        if (value == "flag") badge.flag = true;
        else if (value.is_number_unsigned() && value.get<std::uint64_t>() <= (std::uint64_t{1} << 53) - 1)
            badge.count = value.get<std::uint64_t>();
        else
            return reply.fail(std::string(op::kLauncherSetBadge) + " needs a count from 0 to 2^53 - 1, or \"flag\"");
        if (auto app = weak.lock()) set_launcher_badge(*app, badge);
        reply.answer(nullptr);
    });
    for (const char* name : {op::kNotificationPermissionState, op::kNotificationRequestPermission})
        calls.add(name, name, [](const PageCall&, PageCallReply reply) { reply.answer("granted"); });
    calls.add(op::kNotificationShow, op::kNotificationShow, [weak](const PageCall& call, PageCallReply reply) {
        const nlohmann::json& args = call.args;
        if (!args.is_object() || !args.contains("title") || !args["title"].is_string())
            return reply.fail(std::string(op::kNotificationShow) + " needs a title");
        auto app = weak.lock();
        if (!app) return reply.fail("no notification service");
        Notification notification;
        notification.title = args["title"].get<std::string>();
        notification.body = args.contains("body") && args["body"].is_string() ? args["body"].get<std::string>() : "";
        bool logged = false;
        Status s = show_notification(*app, std::move(notification), logged);
        if (!s) return logged ? reply.fail_logged(s.error().message) : reply.fail(s.error().message);
        reply.answer(nullptr);
    });
}

bool page_granted(AppImpl& app, WindowImpl& window, std::string_view operation) {
    return static_cast<bool>(check_permission(app.config_.grants, operation, caller_of(window, top_origin(window))));
}

void attach_page_calls(AppImpl& app, WindowImpl& window) {
    WebKitWebView* view = window.web_view();
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    track_main_frame(view);
    // WebKit's own badging reaches nothing on this platform, and would be
    // there for frames too: the page API's version stands in, top document only.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (std::string_view(webkit_feature_get_identifier(feature)) == "AppBadge")
            webkit_settings_set_feature_enabled(webkit_web_view_get_settings(view), feature, FALSE);
    }
    webkit_feature_list_unref(features);
    // Scheme, host and port: the frontend's own documents, nobody else's.
    auto frontend = parse_url(app.config_.frontend_url);
    const std::string origin = frontend ? origin_of(*frontend) : std::string();
    const std::string origin_text = nlohmann::json(origin).dump();
    const std::string api_text =
        applied(kPageApi, {origin_text, nlohmann::json{{"setBadge", op::kLauncherSetBadge}}.dump()});
    const std::string bridge_text =
        applied(kBridge, {origin_text, functions(bridge_modules()),
                          nlohmann::json{{"toggleDevtools", op::kToggleDevtools}}.dump()});
    WebKitUserScript* api = webkit_user_script_new(api_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserScript* bridge =
        webkit_user_script_new_for_world(bridge_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, api);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(api);
    webkit_user_script_unref(bridge);

    auto* ctx = new CallContext{window.weak_from_this(), app.weak_from_this()};
    g_object_set_data_full(G_OBJECT(view), "kiln-page-calls", ctx,
                           [](gpointer p) { delete static_cast<CallContext*>(p); });
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, kWorld);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                     G_CALLBACK(on_call), ctx);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), ctx);
    g_signal_connect(view, "query-permission-state", G_CALLBACK(on_query_permission), ctx);
    g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), ctx);
}

void attach_page_permissions(AppImpl& app) {
    // Origins that the grants name exactly get notifications without a prompt;
    // any other origin's request reaches "permission-request" and is refused.
    g_signal_connect(
        app.web_context_, "initialize-notification-permissions",
        G_CALLBACK(+[](WebKitWebContext* context, gpointer data) {
            auto* self = static_cast<AppImpl*>(data);
            GList* allowed = nullptr;
            for (const Grant& grant : self->config_.grants) {
                if (grant.operation != op::kNotificationRequestPermission) continue;
                for (const std::string& pattern : grant.content.url_patterns) {
                    if (pattern.find('*') != std::string::npos) continue;
                    if (WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(pattern.c_str()))
                        allowed = g_list_prepend(allowed, origin);
                }
            }
            webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
            g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
        }),
        &app);
}

}  // namespace kiln::gtk
