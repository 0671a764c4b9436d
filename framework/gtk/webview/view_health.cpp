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
#include "core/view_health.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

constexpr const char* kKey = "kiln-view-health";
constexpr std::string_view kTarget = "kiln";
constexpr const char* kBlank = "about:blank";

using Cause = ViewProblem::Cause;
using Kind = ViewProblem::Kind;

struct Failure {
    Kind kind;
    Cause cause;
};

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

class ViewHealth {
public:
    explicit ViewHealth(WindowImpl& window) : window_(window.weak_from_this()), view_(window.web_view()) {
        if (auto home = parse_url(window.options().url)) home_origin_ = origin_of(*home);
        resume_ = window.options().url;
        GNetworkMonitor* monitor = g_network_monitor_get_default();
        network_handler_ = g_signal_connect(monitor, "network-changed", G_CALLBACK(on_network_changed), this);
    }
    ~ViewHealth() {
        retry_.cancel();
        g_signal_handler_disconnect(g_network_monitor_get_default(), network_handler_);
    }

    bool page_can_answer() const { return state_ == State::Page; }
    bool own_page_pending() const { return own_pending_; }
    bool shows_unreachable() const { return state_ == State::Own && shown_ && shown_->kind == Kind::Unreachable; }

    bool reload() {
        switch (state_) {
            case State::Page:
            case State::Blank:
                return false;
            case State::Recovering:
                return true;  // already loading it again
            case State::Gone:
            case State::Own:
                try_again(false);
                return true;
        }
        return false;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        auto* self = static_cast<ViewHealth*>(data);
        const char* raw = webkit_web_view_get_uri(view);
        const std::string uri = raw != nullptr ? raw : "";
        if (std::exchange(self->own_pending_, false) && uri == kBlank) {
            self->state_ = State::Own;
            return;
        }
        self->state_ = State::Page;
        self->trust_renewed_ = false;
        if (!self->on_home(uri)) return;
        self->resume_ = uri;
        if (self->shown_ && self->shown_->kind != Kind::Crashed)
            log(Level::Info, kTarget, self->origin_text() + " answers again");
        self->shown_.reset();
        self->retry_.cancel();
        self->schedule_.reset();
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* self = static_cast<ViewHealth*>(data);
        // A load stopped on purpose, such as the failed one that a status page
        // replaces: no error page of WebKit's over ours, and ours stays on its way.
        if (cancelled(error)) return TRUE;
        self->own_pending_ = false;
        if (uri == nullptr || !self->on_home(uri)) return FALSE;
        auto failure = classify(error);
        if (!failure) return FALSE;
        if (failure->kind == Kind::Unreachable &&
            !g_network_monitor_get_network_available(g_network_monitor_get_default()))
            failure->cause = Cause::NoNetwork;
        self->failed(*failure, uri, error->message);
        return TRUE;
    }

    static gboolean on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate* certificate,
                                  GTlsCertificateFlags flags, gpointer data) {
        auto* self = static_cast<ViewHealth*>(data);
        self->own_pending_ = false;
        auto window = self->window_.lock();
        auto app = window ? window->app_impl() : nullptr;
        const bool renewed = app && renew_lost_tls_trust(*app, uri, certificate);
        if (uri == nullptr || !self->on_home(uri)) return FALSE;
        // Once: a second refusal with the trust given is the certificate's problem.
        if (renewed && !std::exchange(self->trust_renewed_, true)) {
            log(Level::Info, kTarget, "loading " + std::string(uri) + " again with the trusted certificate");
            webkit_web_view_load_uri(self->view_, uri);
            return TRUE;
        }
        const auto [cause, words] = certificate_problem(flags);
        self->failed({Kind::Insecure, cause}, uri, "the certificate was refused: " + words);
        return TRUE;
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
        auto* self = static_cast<ViewHealth*>(data);
        auto window = self->window_.lock();
        auto app = window ? window->app() : AppHandle();
        if (!window || !window->alive() || !app) return;
        Cause cause = Cause::ProcessCrashed;
        const std::string why = ending(reason, cause);
        const bool showed_own = self->state_ == State::Own;
        self->state_ = State::Gone;
        self->own_pending_ = false;
        log(Level::Warn, kTarget, "the page's process ended: " + why);

        // The application hears it first: what it waited for from the page
        // will not come.
        WindowEvent event;
        event.kind = WindowEvent::Kind::PageGone;
        static_cast<AppImpl&>(app.backend()).emit_window_event(window, event);
        if (self->state_ != State::Gone || !window->alive()) return;  // it loaded something itself

        if (showed_own && self->shown_) {
            self->show(*self->shown_);
            return;
        }
        if (self->budget_.take(core::ReloadBudget::Clock::now())) {
            log(Level::Info, kTarget, "loading " + self->resume_ + " again");
            self->state_ = State::Recovering;
            webkit_web_view_load_uri(self->view_, self->resume_.c_str());
            return;
        }
        log(Level::Warn, kTarget, "not loading " + self->resume_ +
                                      " again by itself: its process ended too often; showing the error page");
        ViewProblem problem;
        problem.kind = Kind::Crashed;
        problem.cause = cause;
        problem.address = self->resume_;
        problem.detail = why;
        self->show(problem);
    }

private:
    enum class State {
        Blank,       // nothing shown yet
        Page,        // a page of the content
        Gone,        // its process ended; nothing loaded since
        Recovering,  // loading it again after that
        Own,         // a status page stands in for it
    };

    // The port counts: the same host on another port is another site, and
    // its failures are never this window's to retry.
    bool on_home(const std::string& uri) const { return core::on_origin(home_origin_, uri); }

    std::string origin_text() const {
        auto url = parse_url(resume_);
        return url ? origin_of(*url) : resume_;
    }

    void failed(Failure failure, const std::string& uri, const std::string& detail) {
        const bool new_outage = !shown_ || shown_->kind != failure.kind || shown_->cause != failure.cause;
        ViewProblem problem;
        problem.kind = failure.kind;
        problem.cause = failure.cause;
        problem.address = uri;
        problem.detail = detail;
        const auto wait = schedule_.next();
        problem.retry_in = std::chrono::seconds((wait.count() + 999) / 1000);
        if (new_outage) {
            const std::string what = failure.kind == Kind::Insecure ? "refused the connection to " : "could not reach ";
            log_limited(Level::Warn, kTarget, "view problem",
                        what + uri + ": " + detail + "; trying again in " +
                            std::to_string(problem.retry_in->count()) + " s");
        }
        retry_.cancel();
        retry_ = start_timeout(wait, [window = window_] {
            if (auto w = window.lock(); w && w->alive()) {
                if (auto* self = static_cast<ViewHealth*>(g_object_get_data(G_OBJECT(w->web_view()), kKey)))
                    self->try_again(true);
            }
        });
        show(problem);
    }

    // A manual attempt keeps the schedule where it is.
    void try_again(bool scheduled) {
        retry_.cancel();
        if (scheduled) schedule_.attempted();
        std::string address = resume_;
        if (shown_ && shown_->kind != Kind::Crashed) address = shown_->address;
        if (state_ == State::Gone) state_ = State::Recovering;
        webkit_web_view_load_uri(view_, address.c_str());
    }

    void show(const ViewProblem& problem) {
        shown_ = problem;
        auto window = window_.lock();
        if (!window || !window->options().status_page) {
            // Without pages of its own the window can only try again.
            if (state_ == State::Gone) state_ = State::Recovering;
            return;
        }
        const std::string html = window->options().status_page(problem);
        own_pending_ = true;
        webkit_web_view_load_html(view_, html.c_str(), nullptr);
    }

    static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
        auto* self = static_cast<ViewHealth*>(data);
        if (!available || self->state_ != State::Own || !self->shown_ || self->shown_->kind == Kind::Crashed) return;
        log(Level::Info, kTarget, "the network changed; trying " + self->shown_->address + " again");
        self->try_again(false);
    }

    std::weak_ptr<WindowImpl> window_;
    WebKitWebView* view_;
    std::string home_origin_;
    std::string resume_;  // the last address shown on the window's own origin
    State state_ = State::Blank;
    bool own_pending_ = false;  // a status page is on its way
    bool trust_renewed_ = false;  // since the last page: a load made again after the trust was given again
    std::optional<ViewProblem> shown_;
    core::RetrySchedule schedule_;
    core::ReloadBudget budget_;
    TimerHandle retry_;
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
