// The services of the GTK backend: single instance, logging, window state,
// dialogs, opener and notifications.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <gio/gdesktopappinfo.h>

#include "core/log_service.h"
#include "core/posix.h"
#include "core/single_instance.h"
#include "core/window_state.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {
constexpr std::string_view kTarget = "kiln";

std::string current_dir() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}
}  // namespace

// ---- single instance ----

namespace {
class SingleInstanceService final : public Service {
public:
    explicit SingleInstanceService(SingleInstanceCallback callback) : callback_(std::move(callback)) {}

    Status start(AppImpl& app) override {
        // A second launch hands over the launcher's tokens too, so the first
        // instance may bring its window forward and end the busy cursor.
        const core::SingleInstance::Launch launch{app.argv_, current_dir(), env_or_empty("XDG_ACTIVATION_TOKEN"),
                                                  env_or_empty("DESKTOP_STARTUP_ID")};
        auto acquired = core::SingleInstance::acquire(app.config_.identity.identifier, launch);
        const std::string& product = app.config_.identity.product_name;
        // Logged now, written once the log has started (the next service).
        if (!acquired) {
            // A second instance on the same files would spoil them: none starts.
            log(Level::Error, kTarget, "cannot make sure that only one instance runs: " + acquired.error().message);
            app.refusal_ = AppImpl::StartRefusal{
                product + " cannot start",
                product + " cannot make sure that it runs only once, so it does not start.\n\n" +
                    acquired.error().message};
            return {};
        }
        for (const auto& note : acquired->notes)
            log(Level::Warn, kTarget, "single instance: " + note + "; using the next folder");
        switch (acquired->role) {
            case core::SingleInstance::Role::Secondary:
                std::fflush(stdout);
                std::fflush(stderr);
                _exit(0);
            case core::SingleInstance::Role::Unresponsive:
                log(Level::Error, kTarget, "not starting a second instance: " + acquired->reason);
                app.refusal_ = AppImpl::StartRefusal{
                    product + " is not responding",
                    product + " is already running, but it is not responding.\n\nWait a moment and start " +
                        product + " again. If it stays unresponsive, end it and then start it again."};
                return {};
            case core::SingleInstance::Role::Primary:
                break;
        }
        instance_ = std::move(acquired->instance);
        app.single_instance_ = true;
        return {};
    }

    void loop_ready(AppImpl& app) override {
        if (!instance_) return;
        auto weak = app.weak_from_this();
        auto callback = callback_;
        instance_->listen([weak, callback](core::SingleInstance::Launch launch) {
            if (!callback) return;
            // From the listener's thread onto the event loop.
            post_to_loop([weak, callback, launch = std::move(launch)]() mutable {
                auto a = weak.lock();
                if (!a) return;
                with_activation({launch.activation_token, launch.startup_id}, [&] {
                    callback(a->handle(), std::move(launch.args), std::move(launch.cwd));
                });
            });
        });
    }

private:
    SingleInstanceCallback callback_;
    std::unique_ptr<core::SingleInstance> instance_;
};

// ---- logging ----

class LoggingService final : public Service {
public:
    explicit LoggingService(LoggingOptions options) : options_(options) {}
    Status start(AppImpl& app) override {
        service_ = core::LogService::start(app.config_.identity, options_);
        return {};
    }
    void loop_ready(AppImpl&) override {
        // A burst's count is written when it ends, also when no later line of
        // its kind comes to carry it. The service lives as long as the loop.
        logging::set_burst_watch(
            [this](std::chrono::steady_clock::time_point ends) { post_to_loop([this, ends] { report_at(ends); }); });
    }
    void exiting(AppImpl&) override {
        logging::set_burst_watch(nullptr);
        timer_.cancel();
    }
    // Last, so that what the windows logged on their way out is counted too.
    void ended(AppImpl&) override {
        logging::report_suppressed();
        if (service_) service_->flush();
    }
    void display_lost(AppImpl& app) override {
        exiting(app);
        ended(app);
    }

private:
    void report_at(std::chrono::steady_clock::time_point when) {
        if (due_ && *due_ <= when) return;  // the earlier timer sees to it
        timer_.cancel();
        due_ = when;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
        timer_ = start_timeout(std::max(wait, std::chrono::milliseconds(0)), [this] {
            due_.reset();
            if (const auto next = logging::report_ended_bursts()) report_at(*next);
        });
    }

    LoggingOptions options_;
    std::unique_ptr<core::LogService> service_;
    TimerHandle timer_;
    std::optional<std::chrono::steady_clock::time_point> due_;
};

// ---- window state ----

class WindowStateService final : public Service {
public:
    explicit WindowStateService(WindowStateOptions options) : options_(std::move(options)) {}

    Status start(AppImpl& app) override {
        path_ = core::window_state_path(app.config_.identity, options_.file_name);
        saved_ = core::read_window_state_file(path_);
        return {};
    }

    void window_created(AppImpl&, WindowImpl& window) override {
        const auto it = saved_.find(window.label());
        if (it == saved_.end()) return;
        const core::SavedWindow& s = it->second;
        GtkWindow* win = window.gtk_window();
        int w = s.width, h = s.height;
        if (s.width > 0 && s.height > 0) {
            if (const auto& min = window.options().min_inner_size) {
                w = std::max(w, static_cast<int>(min->width));
                h = std::max(h, static_cast<int>(min->height));
            }
            gtk_window_set_default_size(win, w, h);
            gtk_window_resize(win, w, h);
        }
        std::vector<core::Rect> monitors;
        GdkDisplay* display = gdk_display_get_default();
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            GdkRectangle r;
            gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
            monitors.push_back({r.x, r.y, r.width, r.height});
        }
        // A position on no monitor (one unplugged since) keeps the window
        // centred; so does a display that does not let programs place windows.
        if (display_kind() == DisplayKind::X11 && core::position_is_visible(s, monitors)) {
            gtk_window_set_position(win, GTK_WIN_POS_NONE);
            gtk_window_move(win, s.x, s.y);
        }
        gtk_window_set_decorated(win, s.decorated ? TRUE : FALSE);
        if (w > 0 && h > 0) window.normal_geometry.restored({s.x, s.y, w, h}, s.maximized, s.fullscreen);
        if (s.maximized) gtk_window_maximize(win);
        if (s.fullscreen) gtk_window_fullscreen(win);
        if (!s.visible) window.start_hidden = true;
        if (WebKitWebView* view = window.web_view(); view != nullptr && s.zoom != 1.0)
            webkit_web_view_set_zoom_level(view, s.zoom);
    }

    void exiting(AppImpl& app) override { save(app, true); }
    void display_lost(AppImpl& app) override { save(app, false); }

private:
    // Without the display, what its last reports said is all there is:
    // asking it for a window's place would end in its error handler again.
    void save(AppImpl& app, bool display_there) {
        for (const auto& window : app.windows()) {
            if (!window->alive()) continue;
            GtkWindow* win = window->gtk_window();
            core::SavedWindow s;
            if (const auto& normal = window->normal_geometry.normal()) {
                s.x = normal->x;
                s.y = normal->y;
                s.width = normal->width;
                s.height = normal->height;
            } else if (display_there) {
                gtk_window_get_position(win, &s.x, &s.y);
                gtk_window_get_size(win, &s.width, &s.height);
            } else if (const auto& last = window->last_configured) {
                s.x = last->x;
                s.y = last->y;
                s.width = last->width;
                s.height = last->height;
            } else {
                continue;  // never shown: what was saved before stays
            }
            s.maximized = window->maximized;
            // A page's full screen ends with the page.
            s.fullscreen = window->fullscreen && !window->page_fullscreen;
            s.decorated = gtk_window_get_decorated(win) != FALSE;
            s.visible = gtk_widget_get_visible(GTK_WIDGET(win)) != FALSE;
            if (WebKitWebView* view = window->web_view(); view != nullptr)
                s.zoom = webkit_web_view_get_zoom_level(view);
            // Without a known position (Wayland) the one saved before stays.
            if (display_kind() != DisplayKind::X11) {
                const auto before = saved_.find(window->label());
                s = core::keep_saved_position(s, before != saved_.end() ? &before->second : nullptr);
            }
            saved_[window->label()] = s;
        }
        if (Status st = core::write_window_state_file(path_, saved_); !st)
            log(Level::Error, kTarget, "could not save the window state: " + st.error().message);
    }

    WindowStateOptions options_;
    std::filesystem::path path_;
    core::WindowStateMap saved_;
};

// ---- dialogs ----

// The share of the screen's work area a scrollable message may take; the
// rest is left for the box's title bar, icon and buttons.
constexpr double kScrollableShare = 0.5;

class GtkDialogs final : public Service, public DialogService {
    // Moves the box's message into a scrolled area that is as tall as the
    // text up to a part of the work area, and scrolls beyond that.
    static void scroll_message(GtkMessageDialog* dialog) {
        GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
        GList* children = gtk_container_get_children(GTK_CONTAINER(area));
        GtkWidget* label = children != nullptr && GTK_IS_LABEL(children->data) ? GTK_WIDGET(children->data) : nullptr;
        g_list_free(children);
        if (label == nullptr) return;

        int height = 600;
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
        if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
        if (monitor != nullptr) {
            GdkRectangle work{};
            gdk_monitor_get_workarea(monitor, &work);
            if (work.height > 0) height = work.height;
        }

        GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
        GtkScrolledWindow* sw = GTK_SCROLLED_WINDOW(scroller);
        gtk_scrolled_window_set_policy(sw, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_propagate_natural_width(sw, TRUE);
        gtk_scrolled_window_set_propagate_natural_height(sw, TRUE);
        gtk_scrolled_window_set_max_content_height(sw, static_cast<int>(height * kScrollableShare));
        g_object_ref(label);
        gtk_container_remove(GTK_CONTAINER(area), label);
        // A word wider than the box breaks rather than widening it.
        gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
        // Without a frame, so a message that fits looks as in any box.
        GtkWidget* viewport = gtk_viewport_new(nullptr, nullptr);
        gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
        gtk_container_add(GTK_CONTAINER(viewport), label);
        g_object_unref(label);
        gtk_container_add(GTK_CONTAINER(scroller), viewport);
        gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
        gtk_box_reorder_child(GTK_BOX(area), scroller, 0);
    }

public:
    Status start(AppImpl& app) override {
        app.dialog_ = this;
        return {};
    }

    void message(MessageBox box, std::function<void(bool)> on_answer) override {
        check_loop_thread("DialogService::message");
        GtkMessageType type = GTK_MESSAGE_INFO;
        if (box.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
        if (box.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                   box.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
        if (box.scrollable) scroll_message(GTK_MESSAGE_DIALOG(dialog));
        if (box.buttons) {
            gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
            gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons->second.c_str(), GTK_RESPONSE_REJECT);
        } else {
            gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_ACCEPT);
        }
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        present_dialog(dialog, [on_answer = std::move(on_answer)](GtkDialog*, int response) {
            if (on_answer) on_answer(response == GTK_RESPONSE_ACCEPT);
        });
    }

    void save_file(const std::string& title, const std::optional<std::filesystem::path>& folder,
                   const std::optional<std::string>& file_name, const Window* owner,
                   std::function<void(std::optional<std::filesystem::path>)> on_answer) override {
        check_loop_thread("DialogService::save_file");
        GtkWindow* parent = nullptr;
        if (owner != nullptr) {
            if (auto* impl = dynamic_cast<WindowImpl*>(&owner->backend()); impl != nullptr && impl->alive())
                parent = impl->gtk_window();
        }
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? "Save File" : title.c_str(), parent,
                                                        GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                        "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        if (dialog == nullptr) {
            if (on_answer) on_answer(std::nullopt);
            return;
        }
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        if (folder && !folder->empty()) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
        if (file_name && !file_name->empty()) gtk_file_chooser_set_current_name(chooser, file_name->c_str());
        present_dialog(dialog, [on_answer = std::move(on_answer)](GtkDialog* d, int response) {
            std::optional<std::filesystem::path> chosen;
            if (d != nullptr && response == GTK_RESPONSE_ACCEPT) {
                if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)); path != nullptr) {
                    chosen = std::filesystem::path(path);
                    g_free(path);
                }
            }
            if (on_answer) on_answer(std::move(chosen));
        });
    }
};

// ---- opener ----

// Runs in the child between fork and exec: programs we start get the quit
// signals the shell keeps blocked. (SIGPIPE, which the shell ignores, GLib
// puts back to its default action for every child itself.)
void unblock_quit_signals(gpointer) {
    const sigset_t set = core::quit_signals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

Status launch_default(const std::string& url) {
    GError* error = nullptr;
    GAppInfo* info = nullptr;
    if (char* scheme = g_uri_parse_scheme(url.c_str()); scheme != nullptr) {
        info = g_app_info_get_default_for_uri_scheme(scheme);
        if (info == nullptr && std::string_view(scheme) != "file") {
            std::string m = std::string("no application is registered for ") + scheme + " links";
            g_free(scheme);
            return make_error(m);
        }
        g_free(scheme);
    } else {
        return make_error("not a URL");
    }
    if (info == nullptr) {
        GFile* file = g_file_new_for_uri(url.c_str());
        info = g_file_query_default_handler(file, nullptr, &error);
        g_object_unref(file);
        if (info == nullptr) {
            std::string m = error != nullptr ? error->message : "no application can open it";
            g_clear_error(&error);
            return make_error(m);
        }
    }
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
    // The session bus this process left out is the program's own business.
    if (const auto& bus = session_bus_given_up(); bus && !bus->empty())
        g_app_launch_context_setenv(G_APP_LAUNCH_CONTEXT(context), "DBUS_SESSION_BUS_ADDRESS", bus->c_str());
    else if (bus)
        g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(context), "DBUS_SESSION_BUS_ADDRESS");
    GList* uris = g_list_append(nullptr, const_cast<char*>(url.c_str()));
    gboolean ok = FALSE;
    if (G_IS_DESKTOP_APP_INFO(info)) {
        ok = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(info), uris, G_APP_LAUNCH_CONTEXT(context),
                                                       G_SPAWN_SEARCH_PATH, unblock_quit_signals, nullptr, nullptr,
                                                       nullptr, &error);
    } else {
        ok = g_app_info_launch_uris(info, uris, G_APP_LAUNCH_CONTEXT(context), &error);
    }
    g_list_free(uris);
    g_object_unref(context);
    g_object_unref(info);
    if (ok) return {};
    std::string m = error != nullptr ? error->message : "the application could not be started";
    g_clear_error(&error);
    return make_error(m);
}

class GioOpener final : public Service, public OpenerService {
public:
    Status start(AppImpl& app) override {
        app.opener_ = this;
        return {};
    }

    Status open_url(const std::string& url, const std::optional<std::string>& with) override {
        check_loop_thread("OpenerService::open_url");
        if (with) return make_error("opening with a named program is not supported");
        return launch_default(url);
    }
};

// ---- notifications, through the desktop's notification service on the session bus ----

class DbusNotifications final : public Service, public NotificationService {
public:
    explicit DbusNotifications(AppImpl& app) : app_(app) {}
    Status start(AppImpl& app) override {
        app.notification_ = this;
        return {};
    }

    Status notify(const std::string& title, const std::string& body, std::function<void(Status)> on_done) override {
        return show(Notification{title, body, nullptr, nullptr}, std::move(on_done));
    }

    Status show(Notification notification, std::function<void(Status)> on_done) override {
        check_loop_thread("NotificationService::notify");
        // A page can ask far faster than any desktop answers: a bounded number
        // wait, the rest are refused, with one warning for the whole burst.
        if (in_flight_ >= kMaxInFlight) {
            if (refused_++ == 0)
                log(Level::Warn, kTarget,
                    "refusing notifications: " + std::to_string(kMaxInFlight) +
                        " are still waiting for the desktop's answer");
            return make_error("too many notifications are waiting for the desktop");
        }
        ++in_flight_;
        Pending pending{std::move(notification), std::move(on_done)};
        if (bus_ != nullptr && capabilities_known_) {
            send(std::move(pending));
            return {};
        }
        waiting_.push_back(std::move(pending));
        if (waiting_.size() == 1) {
            if (bus_ == nullptr) g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, this);
            else ask_capabilities();
        }
        return {};
    }

private:
    static constexpr int kMaxInFlight = 8;
    // The bus's usual limit for an answer.
    static constexpr int kAnswerTimeoutMs = 25'000;
    // Shown notifications whose clicks are still listened for; the oldest
    // goes first beyond this (a desktop that never reports a close).
    static constexpr std::size_t kMaxListened = 64;

    struct Pending {
        Notification notification;
        std::function<void(Status)> on_done;
    };
    struct Call {
        DbusNotifications* self;
        Notification notification;
        std::function<void(Status)> on_done;
    };
    struct Listened {
        std::uint32_t id;
        Notification notification;
        std::string activation_token;
    };

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<DbusNotifications*>(data);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (bus == nullptr) {
            const std::string m = error != nullptr ? error->message : "no session bus";
            g_clear_error(&error);
            auto waiting = std::move(self->waiting_);
            self->waiting_.clear();
            for (auto& p : waiting) self->finish(std::move(p.on_done), make_error(m));
            return;
        }
        self->bus_ = bus;  // held for the life of the program
        // Only the notification service's own signals, from whoever owns its name.
        g_dbus_connection_signal_subscribe(bus, "org.freedesktop.Notifications", "org.freedesktop.Notifications",
                                           nullptr, "/org/freedesktop/Notifications", nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_signal, self, nullptr);
        self->ask_capabilities();
    }

    // Whether the desktop shows actions decides whether a click is asked for;
    // whether it reads markup in the body, whether the body is escaped.
    void ask_capabilities() {
        g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                               G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMs, nullptr, on_capabilities, this);
    }

    static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<DbusNotifications*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply != nullptr) {
            // Asked once; without an answer, asked again with the next one.
            self->capabilities_known_ = true;
            const gchar** caps = nullptr;
            g_variant_get(reply, "(^a&s)", &caps);
            for (const gchar** c = caps; c != nullptr && *c != nullptr; ++c) {
                if (std::string_view(*c) == "actions") self->actions_ = true;
                if (std::string_view(*c) == "body-markup") self->body_markup_ = true;
            }
            g_free(caps);
            g_variant_unref(reply);
        }
        auto waiting = std::move(self->waiting_);
        self->waiting_.clear();
        for (auto& p : waiting) self->send(std::move(p));
    }

    void send(Pending p) {
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        if (actions_ && p.notification.on_click) {
            g_variant_builder_add(&actions, "s", "default");
            g_variant_builder_add(&actions, "s", "Open");
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        const std::string& app_name = app_.config_.identity.product_name;
        // Title and body are plain text, often a page's: the bus takes only
        // UTF-8, and a desktop that reads markup in the body (or one that did
        // not say whether it does) gets it escaped, so that no link or image
        // of the page's gets through. The summary is never markup.
        gchar* title = g_utf8_make_valid(p.notification.title.data(), static_cast<gssize>(p.notification.title.size()));
        gchar* body = g_utf8_make_valid(p.notification.body.data(), static_cast<gssize>(p.notification.body.size()));
        if (body_markup_ || !capabilities_known_) {
            gchar* escaped = g_markup_escape_text(body, -1);
            g_free(body);
            body = escaped;
        }
        // Made before the notification moves into the call below.
        GVariant* params =
            g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title, body, &actions, &hints, -1);
        g_free(title);
        g_free(body);
        g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMs, nullptr, on_reply,
                               new Call{this, std::move(p.notification), std::move(p.on_done)});
    }

    static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        Status outcome;
        if (reply != nullptr) {
            std::uint32_t id = 0;
            g_variant_get(reply, "(u)", &id);
            g_variant_unref(reply);
            if (call->notification.on_click || call->notification.on_closed)
                call->self->listen(id, std::move(call->notification));
        } else {
            outcome = make_error(error != nullptr ? error->message : "the notification service did not answer");
            g_clear_error(&error);
        }
        call->self->finish(std::move(call->on_done), std::move(outcome));
    }

    void listen(std::uint32_t id, Notification notification) {
        forget(id);  // a desktop reusing an id closed the old one
        listened_.push_back(Listened{id, std::move(notification), {}});
        if (listened_.size() > kMaxListened) listened_.erase(listened_.begin());
    }

    std::optional<Notification> forget(std::uint32_t id) {
        for (auto it = listened_.begin(); it != listened_.end(); ++it) {
            if (it->id != id) continue;
            Notification gone = std::move(it->notification);
            listened_.erase(it);
            return gone;
        }
        return std::nullopt;
    }

    Listened* find(std::uint32_t id) {
        for (auto& l : listened_)
            if (l.id == id) return &l;
        return nullptr;
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                          GVariant* params, gpointer data) {
        auto* self = static_cast<DbusNotifications*>(data);
        const std::string_view name = member != nullptr ? member : "";
        std::uint32_t id = 0;
        if (name == "ActivationToken" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
            const gchar* token = nullptr;
            g_variant_get(params, "(u&s)", &id, &token);
            if (Listened* l = self->find(id)) l->activation_token = token;
        } else if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
            const gchar* action = nullptr;
            g_variant_get(params, "(u&s)", &id, &action);
            Listened* l = self->find(id);
            if (l == nullptr || std::string_view(action) != "default" || !l->notification.on_click) return;
            // Copies: the callback may show or close notifications itself.
            const auto on_click = l->notification.on_click;
            const std::string token = std::exchange(l->activation_token, std::string());
            on_click(token);
        } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
            g_variant_get(params, "(uu)", &id, nullptr);
            if (auto gone = self->forget(id); gone && gone->on_closed) gone->on_closed();
        }
    }

    void finish(std::function<void(Status)> on_done, Status outcome) {
        if (--in_flight_ == 0 && refused_ != 0) {
            log(Level::Info, kTarget,
                std::to_string(refused_) + " notifications were refused while the desktop was busy");
            refused_ = 0;
        }
        if (on_done) on_done(std::move(outcome));
    }

    AppImpl& app_;
    GDBusConnection* bus_ = nullptr;
    bool capabilities_known_ = false;
    bool actions_ = false;
    bool body_markup_ = false;
    std::vector<Pending> waiting_;
    std::vector<Listened> listened_;
    int in_flight_ = 0;
    std::uint64_t refused_ = 0;  // in this burst
};

}  // namespace

std::unique_ptr<Service> make_single_instance_service(SingleInstanceCallback callback) {
    return std::make_unique<SingleInstanceService>(std::move(callback));
}
std::unique_ptr<Service> make_logging_service(LoggingOptions options) {
    return std::make_unique<LoggingService>(options);
}
std::unique_ptr<Service> make_window_state_service(WindowStateOptions options) {
    return std::make_unique<WindowStateService>(std::move(options));
}
std::unique_ptr<Service> make_dialog_service() { return std::make_unique<GtkDialogs>(); }
std::unique_ptr<Service> make_opener_service() { return std::make_unique<GioOpener>(); }
std::unique_ptr<Service> make_notification_service(AppImpl& app) { return std::make_unique<DbusNotifications>(app); }

}  // namespace kiln::gtk
