#pragma once
// Downloads in the GTK backend: the web view's downloads (downloads.cpp),
// each window's list of them (download_bar.cpp), the progress on the
// application's launcher (launcher_entry_gtk.cpp), and the desktop's handling
// of a saved file (saved_file.cpp).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "gtk/internal.h"

namespace kiln::gtk {

// The user cancels a running download from its window's list.
void cancel_download(WebKitDownload* download);

namespace download_bar {
// An allowed download gets a row in its window's list, with its progress.
void add(WindowImpl& window, WebKitDownload* download, std::uint64_t id, const std::string& name);
// The web view is done with it; the handler has yet to say where the data is.
void ended(std::uint64_t id, DownloadEvent::Outcome outcome);
// Where the handler says the data is.
void settled(std::uint64_t id, const DownloadAnswer& answer);
}  // namespace download_bar

// The progress (0..1) shown on the application's launcher, or none shown.
// Sent on the session bus; repeats of the same state are not sent.
void set_launcher_progress(const AppImpl& app, std::optional<double> progress);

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

}  // namespace kiln::gtk
