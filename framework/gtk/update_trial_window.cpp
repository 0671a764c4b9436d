// What the new version's first window shows during its trial start, told to
// the trial reporter (linux/update_trial.h): the window on the screen, and a
// finished load of the app's own origin or of the window's own page for an
// address that cannot be reached.
#include <memory>
#include <string>

#include "core/view_health.h"
#include "gtk/internal.h"
#include "linux/update_trial.h"

namespace kiln::gtk {

namespace {

struct TrialWindow;
using Held = std::shared_ptr<TrialWindow>;

struct TrialWindow {
    std::shared_ptr<os::TrialReporter> reporter;
    std::weak_ptr<WindowImpl> window;
    std::string home_origin;
    bool committed_home = false;  // the current load committed a document of the window's own origin
    bool committed_own = false;   // ... or the window's own status page

    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
        (*static_cast<Held*>(data))->reporter->window_shown();
        return FALSE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        TrialWindow* self = static_cast<Held*>(data)->get();
        const char* raw = webkit_web_view_get_uri(view);
        const std::string uri = raw != nullptr ? raw : "";
        switch (event) {
            case WEBKIT_LOAD_STARTED:
                self->committed_home = self->committed_own = false;
                break;
            case WEBKIT_LOAD_COMMITTED: {
                // A load that fails never commits; the window's own page commits as about:blank.
                auto window = self->window.lock();
                self->committed_home = core::on_origin(self->home_origin, uri);
                self->committed_own = !self->committed_home && window && view_health_shows_unreachable(*window);
                break;
            }
            case WEBKIT_LOAD_FINISHED: {
                auto window = self->window.lock();
                if (!window) break;
                const bool own_offline = self->committed_own && view_health_shows_unreachable(*window);
                if (self->committed_home || own_offline) {
                    // A window that is to start hidden shows nothing to wait for.
                    if (window->start_hidden) self->reporter->window_shown();
                    self->reporter->content_shown();
                }
                break;
            }
            default:
                break;
        }
    }
};

void release(gpointer data, GClosure*) { delete static_cast<Held*>(data); }

}  // namespace

void watch_trial_window(const std::shared_ptr<os::TrialReporter>& reporter, WindowImpl& window,
                        const std::string& home_origin) {
    if (window.web_view() == nullptr || !reporter->take_window()) return;
    auto watched = std::make_shared<TrialWindow>();
    watched->reporter = reporter;
    watched->window = window.weak_from_this();
    watched->home_origin = home_origin;
    // The window's handler and the view's each hold the record for as long as they live.
    g_signal_connect_data(window.gtk_window(), "map-event", G_CALLBACK(TrialWindow::on_map), new Held(watched),
                          release, GConnectFlags{});
    g_signal_connect_data(window.web_view(), "load-changed", G_CALLBACK(TrialWindow::on_load_changed),
                          new Held(watched), release, GConnectFlags{});
}

}  // namespace kiln::gtk
