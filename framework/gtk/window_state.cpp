// The windows' places, sizes, states and page zoom: put back when a window is
// made, saved when the program ends or loses its display.
#include <algorithm>
#include <vector>

#include "core/window_state.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {
constexpr std::string_view kTarget = "kiln";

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

}  // namespace

std::unique_ptr<Service> make_window_state_service(WindowStateOptions options) {
    return std::make_unique<WindowStateService>(std::move(options));
}

}  // namespace kiln::gtk
