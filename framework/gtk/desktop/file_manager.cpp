// What the desktop does with a saved download: show it in its folder
// (the FileManager1 bus interface selects it; without one, the folder opens
// with its default application) or, for a document or media file, open it
// with the default application for its type.
#include <memory>

#include "core/saved_file.h"
#include "gtk/desktop/desktop.h"
#include "gtk/desktop/session_bus.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

constexpr std::string_view kTarget = "kiln";

struct ShowCall {
    std::weak_ptr<AppImpl> app;
    std::filesystem::path file;
};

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

void ask_file_manager(std::unique_ptr<ShowCall> call, Result<GDBusConnection*> bus) {
    gchar* uri = g_filename_to_uri(call->file.c_str(), nullptr, nullptr);
    if (!bus || uri == nullptr) {
        g_free(uri);
        open_folder(*call);
        return;
    }
    const gchar* uris[] = {uri, nullptr};
    g_dbus_connection_call(*bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, SessionBus::kCallTimeoutMs, nullptr, on_shown, call.release());
    g_free(uri);
}

}  // namespace

void show_in_folder(AppImpl& app, const std::filesystem::path& file) {
    check_loop_thread("show_in_folder");
    auto call = std::make_shared<std::unique_ptr<ShowCall>>(std::make_unique<ShowCall>(ShowCall{app.weak_from_this(), file}));
    app.session_bus().when_ready(
        [call](Result<GDBusConnection*> bus) { ask_file_manager(std::move(*call), std::move(bus)); });
}

namespace {

// The content type GIO gives (from the name, else from the first bytes) is
// the one it picks the default application by.
bool offers_open(GFileInfo* info) {
    const char* type = g_file_info_get_content_type(info);
    return core::offers_open({g_file_info_get_file_type(info) == G_FILE_TYPE_REGULAR,
                              g_file_info_get_attribute_uint32(info, G_FILE_ATTRIBUTE_UNIX_MODE),
                              type != nullptr ? type : ""});
}

struct Inspection {
    std::function<void(SavedFileFacts)> on_done;
};

void on_inspected(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Inspection> inspection(static_cast<Inspection*>(data));
    SavedFileFacts facts;
    if (GFileInfo* info = g_file_query_info_finish(G_FILE(source), result, nullptr); info != nullptr) {
        facts.opens = offers_open(info);
        facts.size = static_cast<std::uint64_t>(g_file_info_get_size(info));
        g_object_unref(info);
    }
    inspection->on_done(facts);
}

}  // namespace

void inspect_saved_file(const std::filesystem::path& file, std::function<void(SavedFileFacts)> on_done) {
    // The folder may be on a slow disk or a network mount: asked
    // asynchronously, the content type guessed from its name and first bytes.
    GFile* gfile = g_file_new_for_path(file.c_str());
    g_file_query_info_async(gfile,
                            G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE
                                                           "," G_FILE_ATTRIBUTE_STANDARD_SIZE "," G_FILE_ATTRIBUTE_UNIX_MODE,
                            G_FILE_QUERY_INFO_NONE, G_PRIORITY_DEFAULT, nullptr, on_inspected,
                            new Inspection{std::move(on_done)});
    g_object_unref(gfile);
}

void open_saved_file(AppImpl& app, const std::filesystem::path& file) {
    check_loop_thread("open_saved_file");
    // Looked at again: the file may have changed since it was saved.
    inspect_saved_file(file, [weak = app.weak_from_this(), file](SavedFileFacts facts) {
        auto alive = weak.lock();
        if (!alive) return;
        if (!facts.opens) {
            log(Level::Info, kTarget, "a download that is not a document or media is shown in its folder, not opened");
            show_in_folder(*alive, file);
            return;
        }
        open_uri(*alive, file, "the download");
    });
}

}  // namespace kiln::gtk
