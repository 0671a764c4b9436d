// Bringing a window forward on another program's behalf. A window may take
// the focus from the one the user is in only with the permission the
// launcher or the desktop handed over: an xdg-activation token on Wayland, a
// startup id (which carries the launch's time) on X11.
#include <optional>
#include <utility>

#include "gtk/internal.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
// Xlib's macro would shadow kiln::Status.
#undef Status

namespace kiln::gtk {

namespace {
// Only while a with_activation callback runs; the event loop's alone.
std::optional<ActivationTokens> pending;
}  // namespace

void with_activation(ActivationTokens tokens, const std::function<void()>& fn) {
    const std::string startup_id = tokens.startup_id;
    auto outer = std::exchange(pending, std::move(tokens));
    fn();
    pending = std::move(outer);
    // The launch is over whether or not a window came forward: an X11
    // launcher stops showing it as busy.
    if (!startup_id.empty() && display_kind() == DisplayKind::X11)
        gdk_notify_startup_complete_with_id(startup_id.c_str());
}

void present_with_activation(GtkWindow* window) {
    if (pending) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        const ActivationTokens& t = *pending;
        if (GDK_IS_WAYLAND_DISPLAY(display)) {
            const std::string& token = !t.activation_token.empty() ? t.activation_token : t.startup_id;
            // The next focus request hands it to the compositor.
            if (!token.empty()) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
        } else if (GDK_IS_X11_DISPLAY(display) && !t.startup_id.empty()) {
            gtk_window_set_startup_id(window, t.startup_id.c_str());
        }
        // One token, one window.
        pending.reset();
    }
    gtk_window_present(window);
}

}  // namespace kiln::gtk
