#pragma once
// Downloads in the GTK backend: the web view's downloads (downloads.cpp)
// and each window's list of them (download_bar.cpp). The progress on the
// application's launcher and the desktop's handling of a saved file are the
// desktop's (desktop/desktop.h).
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

}  // namespace kiln::gtk
