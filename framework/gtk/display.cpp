// What the display this program runs on is, and what it offers.
#include "gtk/internal.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
// Xlib's macro would shadow kiln::Status.
#undef Status

namespace kiln::gtk {

DisplayKind display_kind() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return DisplayKind::NoDisplay;
    if (GDK_IS_X11_DISPLAY(display)) return DisplayKind::X11;
    if (GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::Wayland;
    return DisplayKind::Other;
}

bool compositor_offers(const char* interface) {
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr && GDK_IS_WAYLAND_DISPLAY(display) &&
           gdk_wayland_display_query_registry(display, interface) != FALSE;
}

bool x_server_offers_direct_rendering() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    // One round trip for the whole list, where asking for each would take three.
    int count = 0;
    char** names = XListExtensions(gdk_x11_display_get_xdisplay(display), &count);
    bool found = false;
    for (int i = 0; i < count && !found; ++i)
        for (const char* wanted : {"DRI3", "DRI2", "NV-GLX"})
            if (std::strcmp(names[i], wanted) == 0) found = true;
    if (names != nullptr) XFreeExtensionList(names);
    return found;
}

namespace {
// Xlib's handler takes no data of ours: the one application, process-wide.
AppImpl* display_owner = nullptr;

// Xlib calls this once the connection has failed and ends the program if it
// returns; GDK's own handler ends it at once, silently.
int on_x_connection_lost(Display* display) {
    // errno says nothing here: the last read before the failure was found
    // left it (EAGAIN, most often).
    std::string what = "lost the connection to the display";
    if (display != nullptr && DisplayString(display) != nullptr) what += " " + std::string(DisplayString(display));
    what += ": the X server went away or closed the connection";
    if (display_owner != nullptr) display_owner->display_lost(what);
    _exit(AppImpl::kDisplayLostExitCode);
}

// GDK's Wayland backend ends the program (_exit) as soon as the
// compositor's connection fails, and offers no hook: only the message it
// logs just before. These are its words for it, and no other message's.
bool wayland_connection_lost(std::string_view message) {
    for (const std::string_view prefix : {"Error reading events from display: ", "Error flushing display: ",
                                          "Lost connection to Wayland compositor."})
        if (message.substr(0, prefix.size()) == prefix) return true;
    return message.find(" dispatching to Wayland display.") != std::string_view::npos;
}

// GDK logs through GLib's structured log, so a writer sees the message
// where a handler for its domain would not; every record goes on to
// GLib's own writer.
GLogWriterOutput on_log_record(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer data) {
    if (display_owner != nullptr && (level & G_LOG_LEVEL_MESSAGE) != 0) {
        std::string_view domain, message;
        for (gsize i = 0; i < n_fields; ++i) {
            const std::string_view key = fields[i].key;
            if (fields[i].length >= 0 || fields[i].value == nullptr) continue;  // only strings
            if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
            else if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
        }
        if (domain == "Gdk" && wayland_connection_lost(message)) {
            GdkDisplay* display = gdk_display_get_default();
            const char* name = display != nullptr ? gdk_display_get_name(display) : nullptr;
            display_owner->display_lost("lost the connection to the display" +
                                        (name != nullptr ? " " + std::string(name) : std::string()) +
                                        ": the compositor went away or closed the connection (" +
                                        std::string(message) + ")");
        }
    }
    return g_log_writer_default(level, fields, n_fields, data);
}
}  // namespace

void watch_display_connection(AppImpl& app) {
    display_owner = &app;
    switch (display_kind()) {
        case DisplayKind::X11:
            // Replaces the handler GDK set when it opened the display.
            XSetIOErrorHandler(on_x_connection_lost);
            break;
        case DisplayKind::Wayland:
            g_log_set_writer_func(on_log_record, nullptr, nullptr);
            break;
        default:
            break;
    }
}

}  // namespace kiln::gtk
