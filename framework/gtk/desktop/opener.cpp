// The desktop's default handlers: a URL opens in the application the desktop
// has for its scheme (or, for a file, its type), started by GIO. The opener
// makes no bus call of its own; GIO's launcher reaches the session bus on
// GIO's shared connection (D-Bus activated handlers, its Launched signal).
#include <signal.h>

#include <string>

#include <gio/gdesktopappinfo.h>

#include "core/posix.h"
#include "gtk/desktop/desktop.h"
#include "gtk/internal.h"

namespace kiln::gtk {

namespace {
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

}  // namespace

std::unique_ptr<Service> make_opener_service() { return std::make_unique<GioOpener>(); }

}  // namespace kiln::gtk
