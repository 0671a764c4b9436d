// The application's launcher (docks and task managers that follow the
// LauncherEntry signal): the downloads' progress and the page's badge, as a
// broadcast on the session bus naming the desktop entry. Nobody answers it,
// so nothing waits on it; without a bus it is simply not shown.
#include <algorithm>
#include <cmath>

#include "gtk/desktop/desktop.h"
#include "gtk/desktop/session_bus.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

// How long the exit waits, at most, for the last update to leave.
constexpr guint kExitFlushMs = 1000;

// The entry's own object path: any valid one names the sender's entry; one
// per application keeps two programs on one bus apart.
std::string object_path_for(const std::string& identifier) {
    std::string path = "/com/canonical/unity/launcherentry/";
    for (const char c : identifier) path += g_ascii_isalnum(c) ? c : '_';
    if (identifier.empty()) path += "app";
    return path;
}

}  // namespace

LauncherEntry::LauncherEntry(SessionBus& bus, const std::string& identifier)
    : bus_(bus), app_uri_("application://" + identifier + ".desktop"), object_path_(object_path_for(identifier)) {}

void LauncherEntry::send() {
    if (connection_ == nullptr || sent_ == wanted_) return;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(wanted_.progress.value_or(0.0)));
    g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(wanted_.progress.has_value()));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(wanted_.count.value_or(0)));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(wanted_.count.has_value()));
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(connection_, nullptr, object_path_.c_str(), "com.canonical.Unity.LauncherEntry",
                                       "Update", g_variant_new("(sa{sv})", app_uri_.c_str(), &properties), &error)) {
        log(Level::Warn, "kiln", std::string("could not update the launcher: ") + error->message);
        g_clear_error(&error);
    }
    sent_ = wanted_;
}

void LauncherEntry::show(Shown wanted) {
    wanted_ = wanted;
    if (bus_failed_) return;
    if (!bus_requested_) {
        // Nothing to take back before anything was shown.
        if (wanted_ == Shown{}) return;
        bus_requested_ = true;
        bus_.when_ready([this](Result<GDBusConnection*> bus) {
            if (!bus) {
                bus_failed_ = true;
                return;
            }
            connection_ = *bus;
            send();
        });
        return;
    }
    send();
}

void LauncherEntry::set_progress(std::optional<double> progress) {
    if (progress) progress = std::round(std::clamp(*progress, 0.0, 1.0) * 1000) / 1000;  // what a launcher can show
    Shown wanted = wanted_;
    wanted.progress = progress;
    show(wanted);
}

void LauncherEntry::set_badge(LauncherBadge badge) {
    Shown wanted = wanted_;
    // Launchers show numbers only: a mark without one reads as "at least one".
    if (badge.flag) wanted.count = 1;
    else if (badge.count > 0) wanted.count = static_cast<std::int64_t>(std::min<std::uint64_t>(badge.count, INT64_MAX));
    else wanted.count.reset();
    show(wanted);
}

void LauncherEntry::clear_at_exit() {
    wanted_ = Shown{};
    if (connection_ == nullptr || !sent_ || *sent_ == Shown{}) return;
    send();
    // The program ends right after: the update must have left by then. The
    // event loop has ended, so the wait turns a context of its own that holds
    // only the flush and a time limit, and a bus that does not take the bytes
    // holds the exit no longer than that.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool done = false;
    g_dbus_connection_flush(
        connection_, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
            g_dbus_connection_flush_finish(G_DBUS_CONNECTION(bus), result, nullptr);
            *static_cast<bool*>(data) = true;
        },
        &done);
    GSource* limit = g_timeout_source_new(kExitFlushMs);
    g_source_set_callback(
        limit,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &done, nullptr);
    g_source_attach(limit, context);
    while (!done) g_main_context_iteration(context, TRUE);
    g_source_destroy(limit);
    g_source_unref(limit);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

void set_launcher_progress(const AppImpl& app, std::optional<double> progress) {
    app.launcher_entry().set_progress(progress);
}

void set_launcher_badge(const AppImpl& app, LauncherBadge badge) { app.launcher_entry().set_badge(badge); }

}  // namespace kiln::gtk
