/*
 * Keeps one record per web view, stored on the view itself, and feeds it the start, commit and end
 * of main-frame loads.
 */
#include "gtk/webview/main_frame.h"

namespace kiln::gtk {

namespace {

constexpr const char* kKey = "kiln-main-frame";

// "load-changed" is about the main frame only.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* doc = static_cast<core::MainFrameDocument*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            doc->load_started();
            break;
        case WEBKIT_LOAD_COMMITTED: {
            // Once committed, the view's address is the new document's.
            std::optional<Url> url;
            // A missing or unparsable address leaves this empty; the commit is still reported.
            if (const char* uri = webkit_web_view_get_uri(view); uri != nullptr) {
                if (auto parsed = parse_url(uri)) url = std::move(*parsed);
            }
            doc->committed(std::move(url));
            break;
        }
        case WEBKIT_LOAD_FINISHED:
            // WebKit also finishes a failed load, so an end can come without a commit.
            doc->load_ended();
            break;
        case WEBKIT_LOAD_REDIRECTED:
            break;
    }
}

}  // namespace

core::MainFrameDocument& track_main_frame(WebKitWebView* view) {
    // A repeat call returns here, so the signal is not connected twice.
    if (auto* doc = static_cast<core::MainFrameDocument*>(g_object_get_data(G_OBJECT(view), kKey))) return *doc;
    auto* doc = new core::MainFrameDocument();
    // The view owns the record, so the returned reference must not outlive the view.
    g_object_set_data_full(G_OBJECT(view), kKey, doc,
                           [](gpointer p) { delete static_cast<core::MainFrameDocument*>(p); });
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), doc);
    return *doc;
}

}  // namespace kiln::gtk
