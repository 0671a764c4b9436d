// The services of the GTK backend: single instance, logging, window state,
// dialogs, opener and notifications.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include <gio/gdesktopappinfo.h>

#include "core/log_service.h"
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
}  // namespace

// ---- single instance ----

namespace {
class SingleInstanceService final : public Service {
public:
    explicit SingleInstanceService(SingleInstanceCallback callback) : callback_(std::move(callback)) {}

    Status start(AppImpl& app) override {
        auto acquired = core::SingleInstance::acquire(app.config_.identity.identifier, app.argv_, current_dir());
        if (!acquired) {
            // Without the guard the program still works; a second instance may start.
            std::fprintf(stderr, "single instance unavailable: %s\n", acquired.error().message.c_str());
            return {};
        }
        if (acquired->role == core::SingleInstance::Role::Secondary) {
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(0);
        }
        instance_ = std::move(acquired->instance);
        return {};
    }

    void loop_ready(AppImpl& app) override {
        if (!instance_) return;
        auto weak = app.weak_from_this();
        auto callback = callback_;
        instance_->listen([weak, callback](std::vector<std::string> args, std::string cwd) {
            auto app_ptr = weak.lock();
            if (!app_ptr || !callback) return;
            app_ptr->dispatcher().post([weak, callback, args = std::move(args), cwd = std::move(cwd)]() mutable {
                if (auto a = weak.lock()) callback(a->handle(), std::move(args), std::move(cwd));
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
    void exiting(AppImpl&) override {
        if (service_) service_->flush();
    }

private:
    LoggingOptions options_;
    std::unique_ptr<core::LogService> service_;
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
        if (s.width > 0 && s.height > 0) {
            int w = s.width, h = s.height;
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
        // A position on no monitor (one unplugged since) keeps the window centred.
        if (core::position_is_visible(s, monitors)) {
            gtk_window_set_position(win, GTK_WIN_POS_NONE);
            gtk_window_move(win, s.x, s.y);
        }
        gtk_window_set_decorated(win, s.decorated ? TRUE : FALSE);
        if (s.maximized) gtk_window_maximize(win);
        if (s.fullscreen) gtk_window_fullscreen(win);
        if (!s.visible) window.start_hidden = true;
    }

    void exiting(AppImpl& app) override {
        for (const auto& window : app.windows()) {
            if (!window->alive()) continue;
            GtkWindow* win = window->gtk_window();
            core::SavedWindow s;
            if (window->normal.known) {
                s.x = window->normal.x;
                s.y = window->normal.y;
                s.width = window->normal.width;
                s.height = window->normal.height;
            } else {
                gtk_window_get_position(win, &s.x, &s.y);
                gtk_window_get_size(win, &s.width, &s.height);
            }
            s.maximized = window->maximized;
            s.fullscreen = window->fullscreen;
            s.decorated = gtk_window_get_decorated(win) != FALSE;
            s.visible = gtk_widget_get_visible(GTK_WIDGET(win)) != FALSE;
            saved_[window->label()] = s;
        }
        if (Status st = core::write_window_state_file(path_, saved_); !st)
            log(Level::Error, kTarget, "could not save the window state: " + st.error().message);
    }

private:
    WindowStateOptions options_;
    std::filesystem::path path_;
    core::WindowStateMap saved_;
};

// ---- dialogs ----

class GtkDialogs final : public Service, public DialogService {
public:
    explicit GtkDialogs(AppImpl& app) : app_(app) {}
    Status start(AppImpl& app) override {
        app.dialog_ = this;
        return {};
    }

    void message(MessageBox box, std::function<void(bool)> on_answer) override {
        app_.dispatcher().post([box = std::move(box), on_answer = std::move(on_answer)]() mutable {
            show_message_box(std::move(box), std::move(on_answer));
        });
    }

    std::optional<std::filesystem::path> save_file(const std::string& title,
                                                   const std::optional<std::filesystem::path>& folder,
                                                   const std::optional<std::string>& file_name,
                                                   const Window* owner) override {
        std::optional<std::filesystem::path> chosen;
        GtkWindow* parent = nullptr;
        if (owner != nullptr) {
            if (auto* impl = dynamic_cast<WindowImpl*>(&owner->backend()); impl != nullptr && impl->alive())
                parent = impl->gtk_window();
        }
        const bool ran = app_.dispatcher().run_sync([&] {
            GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? "Save File" : title.c_str(), parent,
                                                            GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                            GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
            if (dialog == nullptr) return;
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            gtk_file_chooser_set_local_only(chooser, TRUE);
            gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
            gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
            if (folder && !folder->empty()) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
            if (file_name && !file_name->empty()) gtk_file_chooser_set_current_name(chooser, file_name->c_str());
            // The dialog may be destroyed under us when the program exits.
            g_object_ref(dialog);
            const int response = gtk_dialog_run(GTK_DIALOG(dialog));
            if (response == GTK_RESPONSE_ACCEPT) {
                if (char* path = gtk_file_chooser_get_filename(chooser); path != nullptr) {
                    chosen = std::filesystem::path(path);
                    g_free(path);
                }
            }
            gtk_widget_destroy(dialog);
            g_object_unref(dialog);
        });
        if (!ran) return std::nullopt;
        return chosen;
    }

private:
    static void show_message_box(MessageBox box, std::function<void(bool)> on_answer) {
        GtkMessageType type = GTK_MESSAGE_INFO;
        if (box.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
        if (box.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                   box.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
        if (box.buttons) {
            gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
            gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons->second.c_str(), GTK_RESPONSE_REJECT);
        } else {
            gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_ACCEPT);
        }
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        auto* callback = new std::function<void(bool)>(std::move(on_answer));
        g_signal_connect_data(
            dialog, "response",
            G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                auto* cb = static_cast<std::function<void(bool)>*>(data);
                auto fn = std::move(*cb);
                *cb = nullptr;
                gtk_widget_destroy(GTK_WIDGET(d));
                if (fn) fn(response == GTK_RESPONSE_ACCEPT);
            }),
            callback,
            +[](gpointer data, GClosure*) {
                auto* cb = static_cast<std::function<void(bool)>*>(data);
                // Destroyed without an answer (the program is ending): a refusal.
                if (*cb) (*cb)(false);
                delete cb;
            },
            GConnectFlags(0));
        gtk_widget_show_all(dialog);
    }

    AppImpl& app_;
};

// ---- opener ----

// Runs in the child between fork and exec: programs we start get the quit
// signals the shell keeps blocked.
void unblock_quit_signals(gpointer) {
    const sigset_t set = quit_signals();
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
    explicit GioOpener(AppImpl& app) : app_(app) {}
    Status start(AppImpl& app) override {
        app.opener_ = this;
        return {};
    }

    Status open_url(const std::string& url, const std::optional<std::string>& with) override {
        if (with) return make_error("opening with a named program is not supported");
        Status result = make_error("the event loop has ended");
        app_.dispatcher().run_sync([&] { result = launch_default(url); });
        return result;
    }

private:
    AppImpl& app_;
};

// ---- notifications, through the desktop's notification service on the session bus ----

class DbusNotifications final : public Service, public NotificationService {
public:
    explicit DbusNotifications(AppImpl& app) : app_(app) {}
    Status start(AppImpl& app) override {
        app.notification_ = this;
        return {};
    }

    Status notify(const std::string& title, const std::string& body) override {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            std::string m = error != nullptr ? error->message : "no session bus";
            g_clear_error(&error);
            return make_error(m);
        }
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        const std::string app_name = app_.config_.identity.product_name;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "Notify",
            g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints,
                          -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_object_unref(bus);
        if (reply == nullptr) {
            std::string m = error != nullptr ? error->message : "the notification service did not answer";
            g_clear_error(&error);
            return make_error(m);
        }
        g_variant_unref(reply);
        return {};
    }

private:
    AppImpl& app_;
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
std::unique_ptr<Service> make_dialog_service(AppImpl& app) { return std::make_unique<GtkDialogs>(app); }
std::unique_ptr<Service> make_opener_service(AppImpl& app) { return std::make_unique<GioOpener>(app); }
std::unique_ptr<Service> make_notification_service(AppImpl& app) { return std::make_unique<DbusNotifications>(app); }

}  // namespace kiln::gtk
