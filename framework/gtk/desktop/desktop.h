#pragma once
// The desktop's services as the rest of the backend sees them. Each one that
// talks on the session bus does so over the program's one connection
// (session_bus.h); the application owns them.
#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kiln/app.h"

namespace kiln::gtk {

class AppImpl;
class Service;
class SessionBus;

// ---- the application's entry on the desktop's launcher (launcher_entry.cpp) ----

// A page's badge: a count, a mark without a number (flag), or nothing (no
// flag and a count of 0).
struct LauncherBadge {
    bool flag = false;
    std::uint64_t count = 0;
};

// What the launcher shows of the program: the downloads' progress and the
// page's badge. Repeats of the same state are not sent.
class LauncherEntry {
public:
    LauncherEntry(SessionBus& bus, const std::string& identifier);
    // The progress (0..1), or none shown.
    void set_progress(std::optional<double> progress);
    void set_badge(LauncherBadge badge);
    // At exit: the launcher is told to show nothing of the program any more
    // (waiting a moment at most for the message to leave).
    void clear_at_exit();

private:
    struct Shown {
        std::optional<double> progress;
        std::optional<std::int64_t> count;
        bool operator==(const Shown&) const = default;
    };
    void show(Shown wanted);
    void send();

    SessionBus& bus_;
    GDBusConnection* connection_ = nullptr;
    bool bus_requested_ = false;
    bool bus_failed_ = false;
    std::string app_uri_;
    std::string object_path_;
    Shown wanted_;  // what the launcher should show
    std::optional<Shown> sent_;
};

void set_launcher_progress(const AppImpl& app, std::optional<double> progress);
void set_launcher_badge(const AppImpl& app, LauncherBadge badge);

// ---- the desktop's light or dark preference (settings_portal.cpp) ----

// Read from the portal's settings once the bus's gate opens, and followed.
class ColorScheme {
public:
    explicit ColorScheme(SessionBus& bus) : bus_(bus) {}
    void follow();

private:
    void read(const char* method);
    void answered(GObject* source, GAsyncResult* result, bool old_call);
    void apply(GVariant* value);
    static void on_read(GObject* source, GAsyncResult* result, gpointer self);
    static void on_old_read(GObject* source, GAsyncResult* result, gpointer self);
    static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                           gpointer self);

    SessionBus& bus_;
    gboolean gtk_own_ = FALSE;  // GTK's setting before the portal spoke
    bool changed_ = false;      // a change came before the first answer
};

// ---- a saved file on the desktop (file_manager.cpp) ----

// Shows the file in its folder in the desktop's file manager, selected where
// the file manager can; otherwise opens the folder.
void show_in_folder(AppImpl& app, const std::filesystem::path& file);
struct SavedFileFacts {
    // A document or media file, not marked executable, whose default
    // application only shows it (core::offers_open); false too for one that
    // cannot be looked at.
    bool opens = false;
    std::optional<std::uint64_t> size;
};
// Looks at the saved file without waiting for the disk; on_done runs later,
// on the event loop.
void inspect_saved_file(const std::filesystem::path& file, std::function<void(SavedFileFacts)> on_done);
// Opens the file with the desktop's default application for its type; a file
// that is not a document or media file is shown in its folder instead.
void open_saved_file(AppImpl& app, const std::filesystem::path& file);

// ---- services ----

// The desktop's default handlers (opener.cpp).
std::unique_ptr<Service> make_opener_service();
// The desktop's notification service (notifications.cpp).
std::unique_ptr<Service> make_notification_service(AppImpl& app);
// The desktop portal's system-wide shortcuts (shortcut_portal.cpp).
std::unique_ptr<GlobalShortcutService> make_portal_shortcuts(AppImpl& app, ShortcutHandler handler);

}  // namespace kiln::gtk
