// What the desktop does with a saved download: show it in its folder
// (the FileManager1 bus interface selects it; without one, the folder opens
// with its default application) or open it with the default application for
// its type, never running a program.
#include <memory>

#include "gtk/webview/downloads.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

// Turns a saved file's path into desktop actions through chains of GLib async callbacks. Showing
// goes from the session bus to a ShowItems call, and a failure at either step falls back to
// opening the parent folder. Opening first queries the file's type, mode and size, then either
// hands its URI to the app's opener or takes the showing route. Each chain carries its state in
// one heap object that the next callback takes over, and the app is held only weakly, so it may go
// away while a request is pending.
constexpr std::string_view kTarget = "kiln";

// Types the desktop would run, install or hand to an interpreter when opened.
constexpr const char* kRunnableTypes[] = {
    "application/x-executable",
    "application/x-pie-executable",
    "application/x-sharedlib",
    "application/x-desktop",
    "application/x-shellscript",
    "application/x-csh",
    "application/x-perl",
    "application/x-ruby",
    "text/x-python",
    "text/x-python3",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/vnd.microsoft.portable-executable",
    "application/x-msi",
    "application/x-ms-shortcut",
    "application/x-bat",
    "application/vnd.appimage",
    "application/x-iso9660-appimage",
    "application/x-java-archive",
    "application/x-java-jnlp-file",
    "application/vnd.flatpak",
    "application/vnd.flatpak.ref",
    "application/vnd.flatpak.repo",
    "application/vnd.debian.binary-package",
    "application/x-rpm",
};

// State of one request, owned by exactly one callback at a time: on_bus takes it from
// show_in_folder and passes it to on_shown only if the call is sent. The bus reference is released
// with it, on every path.
struct ShowCall {
    std::weak_ptr<AppImpl> app;
    std::filesystem::path file;
    GDBusConnection* bus = nullptr;
    ~ShowCall() {
        if (bus != nullptr) g_object_unref(bus);
    }
};

// Failures end in a warning in the log, since callers get no result; what is the noun placed in
// that message.
void open_uri(AppImpl& app, const std::filesystem::path& path, const char* what) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr) {
        log(Level::Warn, kTarget, std::string("could not open ") + what + ": the path is not valid");
        return;
    }
    Status status = app.opener_ != nullptr ? app.opener_->open_url(uri, std::nullopt)
                                           : make_error("no default application service");
    g_free(uri);
    if (!status) log(Level::Warn, kTarget, std::string("could not open ") + what + ": " + status.error().message);
}

// No file manager answered: the folder opens with its default application.
void open_folder(const ShowCall& call) {
    // For /home/u/Downloads/a.pdf this opens /home/u/Downloads. If the app is gone, nothing is
    // opened.
    if (auto app = call.app.lock()) open_uri(*app, call.file.parent_path(), "the download's folder");
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ShowCall> call(static_cast<ShowCall*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return;
    }
    log(Level::Info, kTarget, std::string("no file manager showed the download: ") + error->message);
    g_clear_error(&error);
    open_folder(*call);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ShowCall> call(static_cast<ShowCall*>(data));
    // The error is dropped because a null bus is enough to choose the folder instead.
    call->bus = g_bus_get_finish(result, nullptr);
    gchar* uri = g_filename_to_uri(call->file.c_str(), nullptr, nullptr);
    if (call->bus == nullptr || uri == nullptr) {
        g_free(uri);
        open_folder(*call);
        return;
    }
    const gchar* uris[] = {uri, nullptr};
    // Read before the call below: its arguments may be evaluated in any order, and after release()
    // call no longer points to the state.
    GDBusConnection* bus = call->bus;
    // The ^as format copies the strings into the variant, so uri can be freed right after. A
    // timeout of -1 means GDBus's default.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_shown, call.release());
    g_free(uri);
}

}  // namespace

void show_in_folder(AppImpl& app, const std::filesystem::path& file) {
    check_loop_thread("show_in_folder");
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new ShowCall{app.weak_from_this(), file});
}

namespace {

// Errs towards true: anything but a regular file, or a file of unknown type, counts as running.
bool runs(GFileInfo* info) {
    if (g_file_info_get_file_type(info) != G_FILE_TYPE_REGULAR) return true;
    const guint32 mode = g_file_info_get_attribute_uint32(info, G_FILE_ATTRIBUTE_UNIX_MODE);
    // One execute bit for owner, group or others is enough: 0744 & 0111 gives 0100, so it runs;
    // 0644 gives 0.
    if ((mode & 0111) != 0) return true;
    const char* type = g_file_info_get_content_type(info);
    if (type == nullptr) return true;
    // Subtypes count too, so a type derived from a listed one also matches.
    for (const char* runnable : kRunnableTypes)
        if (g_content_type_is_a(type, runnable)) return true;
    return false;
}

struct Inspection {
    std::function<void(SavedFileFacts)> on_done;
};

void on_inspected(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Inspection> inspection(static_cast<Inspection*>(data));
    SavedFileFacts facts;
    if (GFileInfo* info = g_file_query_info_finish(G_FILE(source), result, nullptr); info != nullptr) {
        facts.runs = runs(info);
        facts.size = static_cast<std::uint64_t>(g_file_info_get_size(info));
        g_object_unref(info);
    }
    // Called after a failed query as well, with the facts as SavedFileFacts initialises them.
    inspection->on_done(facts);
}

}  // namespace

void inspect_saved_file(const std::filesystem::path& file, std::function<void(SavedFileFacts)> on_done) {
    // The folder may be on a slow disk or a network mount: asked
    // asynchronously, the content type sniffed from the file's first bytes.
    GFile* gfile = g_file_new_for_path(file.c_str());
    g_file_query_info_async(gfile,
                            G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE
                                                           "," G_FILE_ATTRIBUTE_STANDARD_SIZE "," G_FILE_ATTRIBUTE_UNIX_MODE,
                            G_FILE_QUERY_INFO_NONE, G_PRIORITY_DEFAULT, nullptr, on_inspected,
                            new Inspection{std::move(on_done)});
    // The pending query holds its own reference to the file object.
    g_object_unref(gfile);
}

void open_saved_file(AppImpl& app, const std::filesystem::path& file) {
    check_loop_thread("open_saved_file");
    // Looked at again: the file may have changed since it was saved.
    inspect_saved_file(file, [weak = app.weak_from_this(), file](SavedFileFacts facts) {
        // The query may finish after the app has ended; then nothing is opened or shown.
        auto alive = weak.lock();
        if (!alive) return;
        if (facts.runs) {
            log(Level::Info, kTarget, "a downloaded program is shown in its folder, not run");
            show_in_folder(*alive, file);
            return;
        }
        open_uri(*alive, file, "the download");
    });
}

}  // namespace kiln::gtk
