// Downloads of a window's web view, reported to the window's download handler:
// once when requested (the handler may choose the destination or refuse) and
// exactly once when finished.
#include "gtk/internal.h"

namespace kiln::gtk {

namespace {

struct Tracked {
    std::weak_ptr<WindowImpl> window;
    std::string url;
    bool failed = false;
    bool reported = false;
};

std::shared_ptr<WindowImpl> window_of(AppImpl& app, WebKitWebView* view) {
    if (view == nullptr) return nullptr;
    for (auto& w : app.windows())
        if (w->alive() && w->web_view() == view) return w;
    return nullptr;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    auto window = tracked->window.lock();
    if (!window || !window->alive()) {
        webkit_download_cancel(download);
        return TRUE;
    }
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Requested;
    event.url = tracked->url;
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::filesystem::path folder = dir != nullptr ? dir : g_get_home_dir();
    event.destination = folder / (suggested != nullptr ? suggested : "");
    Window handle(window);
    if (!window->options().on_download(handle, event)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    gchar* uri = g_filename_to_uri(event.destination.c_str(), nullptr, nullptr);
    if (uri == nullptr) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // The handler chose this exact path, so a file already there is replaced.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_failed(WebKitDownload*, GError*, gpointer data) { static_cast<Tracked*>(data)->failed = true; }

void on_finished(WebKitDownload* download, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    if (tracked->reported) return;
    tracked->reported = true;
    auto window = tracked->window.lock();
    if (!window || !window->alive()) return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Finished;
    event.url = tracked->url;
    if (const char* dest = webkit_download_get_destination(download); dest != nullptr) {
        if (gchar* path = g_filename_from_uri(dest, nullptr, nullptr); path != nullptr) {
            event.destination = path;
            g_free(path);
        } else {
            event.destination = dest;
        }
    }
    event.success = !tracked->failed;
    Window handle(window);
    window->options().on_download(handle, event);
}

void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* app = static_cast<AppImpl*>(data);
    auto window = window_of(*app, webkit_download_get_web_view(download));
    if (!window || !window->options().on_download) return;  // the web view's default handling
    auto* tracked = new Tracked;
    tracked->window = window;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    tracked->url = uri != nullptr ? uri : "";
    g_object_set_data_full(G_OBJECT(download), "kiln-download", tracked,
                           [](gpointer p) { delete static_cast<Tracked*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), tracked);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), tracked);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), tracked);
}

}  // namespace

void attach_downloads(AppImpl& app) {
    g_signal_connect(app.web_context_, "download-started", G_CALLBACK(on_started), &app);
}

}  // namespace kiln::gtk
