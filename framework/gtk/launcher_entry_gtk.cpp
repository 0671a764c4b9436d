// The application's launcher (docks and task managers that follow the
// LauncherEntry signal): the downloads' progress and the page's badge, as a
// broadcast on the session bus naming the desktop entry. Nobody answers it,
// so nothing waits on it; without a bus it is simply not shown.
#include <algorithm>
#include <cmath>

#include "gtk/webview/downloads.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

// How long the exit waits, at most, for the last update to leave.
constexpr guint kExitFlushMs = 1000;

struct Shown {
    std::optional<double> progress;
    std::optional<std::int64_t> count;
    bool operator==(const Shown&) const = default;
};

struct LauncherState {
    GDBusConnection* bus = nullptr;  // held for the life of the program
    bool bus_requested = false;
    bool bus_failed = false;
    std::string app_uri;
    std::string object_path;
    Shown wanted;  // what the launcher should show
    std::optional<Shown> sent;
};

LauncherState& state() {
    static LauncherState s;
    return s;
}

// The entry's own object path: any valid one names the sender's entry; one
// per application keeps two programs on one bus apart.
std::string object_path_for(const std::string& identifier) {
    std::string path = "/com/canonical/unity/launcherentry/";
    for (const char c : identifier) path += g_ascii_isalnum(c) ? c : '_';
    if (identifier.empty()) path += "app";
    return path;
}

void send() {
    LauncherState& s = state();
    if (s.bus == nullptr || s.sent == s.wanted) return;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(s.wanted.progress.value_or(0.0)));
    g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(s.wanted.progress.has_value()));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(s.wanted.count.value_or(0)));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(s.wanted.count.has_value()));
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(s.bus, nullptr, s.object_path.c_str(), "com.canonical.Unity.LauncherEntry",
                                       "Update", g_variant_new("(sa{sv})", s.app_uri.c_str(), &properties),
                                       &error)) {
        log(Level::Warn, "kiln", std::string("could not update the launcher: ") + error->message);
        g_clear_error(&error);
    }
    s.sent = s.wanted;
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
    LauncherState& s = state();
    GError* error = nullptr;
    s.bus = g_bus_get_finish(result, &error);
    if (s.bus == nullptr) {
        s.bus_failed = true;
        g_clear_error(&error);
        return;
    }
    send();
}

void show(const AppImpl& app, Shown wanted) {
    LauncherState& s = state();
    s.wanted = wanted;
    if (s.bus_failed) return;
    if (s.app_uri.empty()) {
        s.app_uri = "application://" + app.config_.identity.identifier + ".desktop";
        s.object_path = object_path_for(app.config_.identity.identifier);
    }
    if (!s.bus_requested) {
        // Nothing to take back before anything was shown.
        if (s.wanted == Shown{}) return;
        s.bus_requested = true;
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
        return;
    }
    send();
}

}  // namespace

void set_launcher_progress(const AppImpl& app, std::optional<double> progress) {
    if (progress) progress = std::round(std::clamp(*progress, 0.0, 1.0) * 1000) / 1000;  // what a launcher can show
    Shown wanted = state().wanted;
    wanted.progress = progress;
    show(app, wanted);
}

void set_launcher_badge(const AppImpl& app, LauncherBadge badge) {
    Shown wanted = state().wanted;
    // Launchers show numbers only: a mark without one reads as "at least one".
    if (badge.flag) wanted.count = 1;
    else if (badge.count > 0) wanted.count = static_cast<std::int64_t>(std::min<std::uint64_t>(badge.count, INT64_MAX));
    else wanted.count.reset();
    show(app, wanted);
}

void clear_launcher_entry() {
    LauncherState& s = state();
    s.wanted = Shown{};
    if (s.bus == nullptr || !s.sent || *s.sent == Shown{}) return;
    send();
    // The program ends right after: the update must have left by then. The
    // event loop has ended, so the wait turns a context of its own that holds
    // only the flush and a time limit, and a bus that does not take the bytes
    // holds the exit no longer than that.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool done = false;
    g_dbus_connection_flush(
        s.bus, nullptr,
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

}  // namespace kiln::gtk
