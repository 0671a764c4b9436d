// A window's view heals itself:
// - the page's process ends ("web-process-terminated"): the window says so in
//   the log, tells the application (a PageGone window event) and loads its
//   content again where it was on its own origin, a few times a minute at most;
//   past that it shows a status page with a way back;
// - its own address does not answer ("load-failed" of a main-frame load on
//   its origin with a network error) or its secure connection fails
//   ("load-failed-with-tls-errors"): a status page in place of WebKit's
//   one-line error, and new attempts, ever further apart and at once when the
//   system reports a network again (GNetworkMonitor). A certificate problem
//   is never bypassed;
// - while none of its content is shown (the first load, an attempt from a
//   status page, a reload after its process ended), a load of its own
//   address that ends without an answer counts as a failure too: one that
//   WebKit gave up on by itself (it reports that as cancelled, as when a
//   server takes the connection and never answers), and one with no answer
//   within 30 s. Whatever happens to an attempt, the next one comes.
// - a request refused for the certificate the configuration trusts (WebKit's
//   network process was replaced and lost the trust, tls_trust.cpp): the
//   trust is given again, and a main-frame load is made once more at once.
// Status pages are the application's HTML, loaded as a document without an
// address of its own (about:blank): no page API, no permissions; their links
// lead back through the navigation handler like any load.
//
// Loads that the navigation handler stopped or handed away fail as
// cancelled or by policy, and loads of other origins (the same host on
// another port too) never count: none of them is an outage, and none
// becomes the address tried again.
#include <functional>
#include <random>

#include "core/view_health.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

constexpr const char* kKey = "kiln-view-health";
constexpr std::string_view kTarget = "kiln";

using Cause = ViewProblem::Cause;
using Kind = ViewProblem::Kind;

using Failure = core::ViewHealing::Failure;

// What a failed main-frame load of the window's own host means; nothing for
// a load that was stopped on purpose or could never have loaded.
std::optional<Failure> classify(const GError* error) {
    if (error == nullptr) return std::nullopt;
    const GQuark domain = error->domain;
    if (domain == WEBKIT_POLICY_ERROR || domain == WEBKIT_PLUGIN_ERROR || domain == WEBKIT_DOWNLOAD_ERROR)
        return std::nullopt;
    if (domain == WEBKIT_NETWORK_ERROR) {
        if (error->code == WEBKIT_NETWORK_ERROR_CANCELLED || error->code == WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL ||
            error->code == WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST)
            return std::nullopt;
        return Failure{Kind::Unreachable, Cause::NetworkError};
    }
    if (domain == G_RESOLVER_ERROR) return Failure{Kind::Unreachable, Cause::HostNotFound};
    if (domain == G_TLS_ERROR) return Failure{Kind::Insecure, Cause::SecureConnectionFailed};
    if (domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_CANCELLED: return std::nullopt;
            case G_IO_ERROR_CONNECTION_REFUSED: return Failure{Kind::Unreachable, Cause::ConnectionRefused};
            case G_IO_ERROR_TIMED_OUT: return Failure{Kind::Unreachable, Cause::TimedOut};
            case G_IO_ERROR_HOST_NOT_FOUND: return Failure{Kind::Unreachable, Cause::HostNotFound};
            case G_IO_ERROR_NETWORK_UNREACHABLE:
            case G_IO_ERROR_HOST_UNREACHABLE: return Failure{Kind::Unreachable, Cause::NoNetwork};
            case G_IO_ERROR_CONNECTION_CLOSED:  // also G_IO_ERROR_BROKEN_PIPE
            case G_IO_ERROR_NOT_CONNECTED: return Failure{Kind::Unreachable, Cause::ConnectionReset};
            default: break;
        }
    }
    return Failure{Kind::Unreachable, Cause::NetworkError};
}

bool cancelled(const GError* error) {
    return error != nullptr && ((error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
}

// The most telling of a certificate's problems, and all of them in words.
std::pair<Cause, std::string> certificate_problem(GTlsCertificateFlags flags) {
    struct Flag {
        GTlsCertificateFlags flag;
        Cause cause;
        const char* words;
    };
    static constexpr Flag kFlags[] = {
        {G_TLS_CERTIFICATE_BAD_IDENTITY, Cause::CertificateWrongHost, "it is for another host"},
        {G_TLS_CERTIFICATE_EXPIRED, Cause::CertificateExpired, "it has expired"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, Cause::CertificateNotYetValid, "it is not valid yet"},
        {G_TLS_CERTIFICATE_REVOKED, Cause::CertificateRevoked, "it was revoked"},
        {G_TLS_CERTIFICATE_UNKNOWN_CA, Cause::CertificateUntrusted, "it is not signed by a trusted authority"},
        {G_TLS_CERTIFICATE_INSECURE, Cause::CertificateWeak, "its algorithm is insecure"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, Cause::SecureConnectionFailed, "it could not be checked"},
    };
    std::optional<Cause> cause;
    std::string words;
    for (const Flag& f : kFlags) {
        if ((flags & f.flag) == 0) continue;
        if (!cause) cause = f.cause;
        words += (words.empty() ? "" : ", ") + std::string(f.words);
    }
    return {cause.value_or(Cause::SecureConnectionFailed), words.empty() ? "it was refused" : words};
}

const char* ending(WebKitWebProcessTerminationReason reason, Cause& cause) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            cause = Cause::ProcessOutOfMemory;
            return "it used more memory than allowed";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            cause = Cause::ProcessEnded;
            return "it was ended on request";
        case WEBKIT_WEB_PROCESS_CRASHED:
        default:
            cause = Cause::ProcessCrashed;
            return "it crashed";
    }
}

// Feeds the window's healing (core/view_health.h) with what the view and
// the system report, and carries out its commands.
class ViewHealth {
public:
    explicit ViewHealth(WindowImpl& window)
        : window_(window.weak_from_this()),
          view_(window.web_view()),
          healing_(home_origin(window), window.options().url, static_cast<bool>(window.options().status_page),
                   std::random_device{}()) {
        GNetworkMonitor* monitor = g_network_monitor_get_default();
        network_handler_ = g_signal_connect(monitor, "network-changed", G_CALLBACK(on_network_changed), this);
    }
    ~ViewHealth() {
        retry_.cancel();
        answer_.cancel();
        lost_.cancel();
        g_signal_handler_disconnect(g_network_monitor_get_default(), network_handler_);
    }
    ViewHealth(const ViewHealth&) = delete;
    ViewHealth& operator=(const ViewHealth&) = delete;

    bool page_can_answer() const { return healing_.page_can_answer(); }
    bool own_page_pending() const { return healing_.own_page_pending(); }
    bool shows_unreachable() const { return healing_.shows_unreachable(); }

    bool reload() { return answered(healing_.reload()); }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        ProbeSpan span("healing");
        auto* self = static_cast<ViewHealth*>(data);
        const char* raw = webkit_web_view_get_uri(view);
        const std::string_view uri = raw != nullptr ? raw : "";
        switch (event) {
            case WEBKIT_LOAD_STARTED: self->run(self->healing_.load_started(uri)); break;
            case WEBKIT_LOAD_COMMITTED: self->run(self->healing_.committed(uri)); break;
            case WEBKIT_LOAD_FINISHED:
                self->run(self->healing_.load_finished(webkit_web_view_is_loading(view) != FALSE));
                break;
            default: break;
        }
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        ProbeSpan span("healing");
        auto* self = static_cast<ViewHealth*>(data);
        core::ViewHealing::LoadError failed;
        failed.cancelled = cancelled(error);
        failed.failure = classify(error);
        if (error != nullptr) failed.detail = error->message;
        const bool network = g_network_monitor_get_network_available(g_network_monitor_get_default());
        return self->answered(self->healing_.load_failed(address(uri), failed, network)) ? TRUE : FALSE;
    }

    static gboolean on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate* certificate,
                                  GTlsCertificateFlags flags, gpointer data) {
        auto* self = static_cast<ViewHealth*>(data);
        auto window = self->window_.lock();
        auto app = window ? window->app_impl() : nullptr;
        const bool renewed = app && renew_lost_tls_trust(*app, uri, certificate);
        const auto [cause, words] = certificate_problem(flags);
        return self->answered(self->healing_.certificate_refused(address(uri), renewed, cause, words)) ? TRUE : FALSE;
    }

    // The page's own requests: a refusal of the trusted certificate gives the
    // trust again (the main frame's load is the view's "load-failed-with-tls-errors").
    static void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*,
                                         gpointer) {
        // Held by the view, not by this object: a resource may outlive both.
        g_signal_connect_object(resource, "failed-with-tls-errors", G_CALLBACK(on_resource_tls_errors), view,
                                G_CONNECT_DEFAULT);
    }

    static void on_resource_tls_errors(WebKitWebResource* resource, GTlsCertificate* certificate,
                                       GTlsCertificateFlags, gpointer data) {
        auto* self = static_cast<ViewHealth*>(g_object_get_data(G_OBJECT(data), kKey));
        if (self == nullptr || webkit_web_view_get_main_resource(self->view_) == resource) return;
        if (auto window = self->window_.lock(); window && window->alive())
            if (auto app = window->app_impl())
                renew_lost_tls_trust(*app, webkit_web_resource_get_uri(resource), certificate);
    }

    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        ProbeSpan span("healing");
        auto* self = static_cast<ViewHealth*>(data);
        auto window = self->window_.lock();
        if (!window || !window->alive() || !window->app()) return;
        Cause cause = Cause::ProcessCrashed;
        std::string why = ending(reason, cause);
        self->run(self->healing_.process_ended(cause, std::move(why)));
    }

private:
    static std::string home_origin(const WindowImpl& window) {
        auto home = parse_url(window.options().url);
        return home ? origin_of(*home) : std::string();
    }

    static std::optional<std::string_view> address(const char* uri) {
        if (uri == nullptr) return std::nullopt;
        return std::string_view(uri);
    }

    // Carries out the answer's commands: whether the view shows nothing of
    // its own for what was answered.
    bool answered(core::ViewHealing::Answer answer) {
        run(std::move(answer.commands));
        return answer.handled;
    }

    void run(core::ViewHealing::Commands commands) {
        for (core::HealCommand& c : commands) {
            switch (c.kind) {
                case core::HealCommand::Kind::Load:
                    webkit_web_view_load_uri(view_, c.address.c_str());
                    break;
                case core::HealCommand::Kind::ShowStatusPage:
                    if (auto window = window_.lock(); window && window->options().status_page) {
                        const std::string html = window->options().status_page(c.problem);
                        webkit_web_view_load_html(view_, html.c_str(), nullptr);
                    }
                    break;
                case core::HealCommand::Kind::StartRetry:
                    retry_.cancel();
                    retry_ = later(c.wait, [](ViewHealth& self) { self.run(self.healing_.retry_due()); });
                    break;
                case core::HealCommand::Kind::CancelRetry:
                    retry_.cancel();
                    break;
                case core::HealCommand::Kind::StartAnswerTimer:
                    answer_.cancel();
                    answer_ = later(c.wait, [](ViewHealth& self) { self.run(self.healing_.answer_due()); });
                    break;
                case core::HealCommand::Kind::StartLostTimer:
                    lost_.cancel();
                    lost_ = later(c.wait, [](ViewHealth& self) {
                        self.run(self.healing_.lost_due(webkit_web_view_is_loading(self.view_) != FALSE));
                    });
                    break;
                case core::HealCommand::Kind::TellPageGone:
                    tell_page_gone();
                    break;
                case core::HealCommand::Kind::Log:
                    core::write(c.line, kTarget);
                    break;
            }
        }
    }

    // fn on this window's healing after `delay`, if the window is still there.
    TimerHandle later(std::chrono::milliseconds delay, std::function<void(ViewHealth&)> fn) {
        return start_timeout(delay, [window = window_, fn = std::move(fn)] {
            if (auto w = window.lock(); w && w->alive()) {
                if (auto* self = static_cast<ViewHealth*>(g_object_get_data(G_OBJECT(w->web_view()), kKey))) fn(*self);
            }
        });
    }

    // The application hears it first: what it waited for from the page
    // will not come. Then the healing goes on, unless the window went.
    void tell_page_gone() {
        auto window = window_.lock();
        auto app = window ? window->app() : AppHandle();
        if (!window || !app) return;
        WindowEvent event;
        event.kind = WindowEvent::Kind::PageGone;
        static_cast<AppImpl&>(app.backend()).emit_window_event(window, event);
        if (!window->alive()) return;
        run(healing_.page_gone_told(core::ReloadBudget::Clock::now()));
    }

    static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
        auto* self = static_cast<ViewHealth*>(data);
        self->run(self->healing_.network_changed(available != FALSE));
    }

    std::weak_ptr<WindowImpl> window_;
    WebKitWebView* view_;
    core::ViewHealing healing_;
    TimerHandle retry_;
    TimerHandle answer_;  // the limit of the load on its way
    TimerHandle lost_;    // a lost load, unless another starts
    gulong network_handler_ = 0;
};

ViewHealth* health_of(const WindowImpl& window) {
    WebKitWebView* view = window.web_view();
    return view != nullptr ? static_cast<ViewHealth*>(g_object_get_data(G_OBJECT(view), kKey)) : nullptr;
}

}  // namespace

void attach_view_health(WindowImpl& window) {
    WebKitWebView* view = window.web_view();
    auto* health = new ViewHealth(window);
    g_object_set_data_full(G_OBJECT(view), kKey, health, [](gpointer p) { delete static_cast<ViewHealth*>(p); });
    g_signal_connect(view, "load-changed", G_CALLBACK(ViewHealth::on_load_changed), health);
    g_signal_connect(view, "load-failed", G_CALLBACK(ViewHealth::on_load_failed), health);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(ViewHealth::on_tls_errors), health);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(ViewHealth::on_terminated), health);
    if (auto app = window.app_impl(); app && has_tls_trust(*app))
        g_signal_connect(view, "resource-load-started", G_CALLBACK(ViewHealth::on_resource_load_started), health);
}

bool view_health_reload(WindowImpl& window) {
    ViewHealth* health = health_of(window);
    return health != nullptr && health->reload();
}

bool view_health_page_can_answer(const WindowImpl& window) {
    const ViewHealth* health = health_of(window);
    return health == nullptr || health->page_can_answer();
}

bool view_health_shows_unreachable(const WindowImpl& window) {
    const ViewHealth* health = health_of(window);
    return health != nullptr && health->shows_unreachable();
}

bool view_health_own_page_pending(const WindowImpl& window) {
    const ViewHealth* health = health_of(window);
    return health != nullptr && health->own_page_pending();
}

}  // namespace kiln::gtk
