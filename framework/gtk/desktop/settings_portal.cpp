// The desktop portal's settings: the desktop's light or dark preference, read
// at start and followed while the program runs. GTK draws the menus and
// dialogs from gtk-application-prefer-dark-theme, and WebKit matches the
// page's prefers-color-scheme to it. Without a portal, GTK's own setting
// stands.
#include <utility>

#include "core/portal.h"
#include "gtk/desktop/desktop.h"
#include "gtk/desktop/session_bus.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

constexpr std::string_view kTarget = "kiln";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

}  // namespace

// 0 no preference, 1 dark, 2 light; anything else counts as no preference.
void ColorScheme::apply(GVariant* value) {
    while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (value == nullptr) return;
    guint32 preference = 0;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) preference = g_variant_get_uint32(value);
    g_variant_unref(value);
    const gboolean dark = preference == 1 ? TRUE : preference == 2 ? FALSE : gtk_own_;
    GtkSettings* settings = gtk_settings_get_default();
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    if (now != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void ColorScheme::on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* params, gpointer data) {
    auto* self = static_cast<ColorScheme*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (std::string_view(ns) == kNamespace && std::string_view(key) == kKey) {
        self->changed_ = true;
        self->apply(value);
    } else {
        g_variant_unref(value);
    }
}

void ColorScheme::read(const char* method) {
    g_dbus_connection_call(bus_.connection(), core::kPortalBusName, core::kPortalPath, core::kPortalSettings, method,
                           g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                           SessionBus::kCallTimeoutMs, nullptr,
                           std::string_view(method) == "Read" ? on_old_read : on_read, this);
}

void ColorScheme::on_read(GObject* source, GAsyncResult* result, gpointer data) {
    static_cast<ColorScheme*>(data)->answered(source, result, false);
}

void ColorScheme::on_old_read(GObject* source, GAsyncResult* result, gpointer data) {
    static_cast<ColorScheme*>(data)->answered(source, result, true);
}

void ColorScheme::answered(GObject* source, GAsyncResult* result, bool old_call) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        // A portal from before ReadOne: the older Read.
        if (!old_call && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
            read("Read");
        } else if (!g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) {
            // No portal at all is common and says nothing; anything else is worth a line.
            log(Level::Debug, kTarget,
                std::string("the desktop's colour scheme is unknown: ") + (error != nullptr ? error->message : "?"));
        }
        g_clear_error(&error);
        return;
    }
    // A change already told us something newer.
    if (!changed_) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        apply(value);
    }
    g_variant_unref(reply);
}

void ColorScheme::follow() {
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &gtk_own_, nullptr);
    // The page does not wait for this: it follows the answer when it comes.
    bus_.when_ready([this](Result<GDBusConnection*> bus) {
        if (!bus) return;
        // Listened to first, so no change between the read and its answer is missed.
        g_dbus_connection_signal_subscribe(*bus, core::kPortalBusName, core::kPortalSettings, "SettingChanged",
                                           core::kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE, on_changed, this,
                                           nullptr);
        read("ReadOne");
    });
}

}  // namespace kiln::gtk
