// Downloads of a window's web view, reported to the window's download handler:
// once when requested (the handler chooses the destination or refuses, at
// once or later) and exactly once when finished.
//
// WebKitGTK facts this file leans on (2.50, 4.1 API, checked on this stack):
// - webkit_download_set_destination takes a local path (a file:// URI is also
//   read); a destination that is not valid UTF-8 is never created and the
//   download waits for ever. A folder's name may be any bytes, so the view
//   writes into such a folder through a link of UTF-8 name
//   (core/folder_alias.h): the data and the view's rename stay in the folder.
//   A file name that is not UTF-8 is refused, with the reason.
// - A download refused with webkit_download_cancel emits "failed" (cancelled
//   by user) and then "finished".
// - "decide-destination" may be answered later: return TRUE, then set the
//   destination or cancel.
// - A body cut short after its full Content-Length was promised ends with
//   "finished" and no "failed", the partial file renamed onto the
//   destination. A chunked body cut inside a chunk emits "failed"; one cut
//   between two chunks ends with "finished" alone, like a whole one: the
//   network layer takes the closed connection for the end. So a body
//   without a length is never known to be whole (Outcome::Unconfirmed).
// - While it writes, the web view keeps the data in "<destination>.wkdownload".
#include <chrono>
#include <cstdint>
#include <cstring>

#include <utility>

#include "core/folder_alias.h"
#include "core/paths.h"
#include "gtk/webview/downloads.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

constexpr char kKey[] = "kiln-download";
// What the web view adds to the destination's name while it writes.
constexpr char kPartSuffix[] = ".wkdownload";
constexpr std::size_t kNameMax = 255;

struct Tracked {
    std::weak_ptr<WindowImpl> window;
    std::string url;
    std::uint64_t id = 0;
    bool failed = false;
    bool reported = false;
    bool listed = false;          // has a row in the window's downloads list
    bool cancel_requested = false;  // refused, or cancelled from the list
    bool cancelled = false;
    bool asking = false;    // holds the window's one download question (core/page_dialogs.h)
    bool deciding = false;  // the handler has been asked where it goes
    std::filesystem::path destination;        // where the handler asked for the data
    std::optional<core::FolderAlias> alias;   // the way the view writes there, when it needs one
    std::string problem;                      // why the view cannot write there
};

using Gate = core::PageDialogGate;

// The download's question is over: the gate may let the next one ask.
void question_closed(Tracked& tracked, bool accepted) {
    if (!std::exchange(tracked.asking, false)) return;
    if (auto window = tracked.window.lock())
        window->page_dialogs.closed(Gate::Kind::Download, std::chrono::steady_clock::now(), accepted);
}

std::uint64_t next_download_id() {
    static std::uint64_t last = 0;
    return ++last;
}

// Only the suggestion's last component: a name from the server or the page
// must not choose the folder.
std::string suggested_leaf(const char* suggested) {
    if (suggested == nullptr) return {};
    std::string name = suggested;
    if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (name == "." || name == "..") return {};
    return name;
}

bool from_network(const std::string& url) {
    return url.rfind("http:", 0) == 0 || url.rfind("https:", 0) == 0;
}

// Whether the body that arrived is known to be whole. The web view has
// reported no error by now.
DownloadEvent::Outcome completeness(WebKitDownload* download, const std::string& url) {
    // Made inside the web view: nothing on the way could cut it.
    if (!from_network(url)) return DownloadEvent::Outcome::Complete;
    WebKitURIResponse* response = webkit_download_get_response(download);
    SoupMessageHeaders* headers = response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
    if (headers == nullptr) return DownloadEvent::Outcome::Unconfirmed;
    // An encoded body's length counts the bytes before decoding, so it says
    // nothing about the file.
    if (const char* encoding = soup_message_headers_get_one(headers, "Content-Encoding");
        encoding != nullptr && g_ascii_strcasecmp(encoding, "identity") != 0)
        return DownloadEvent::Outcome::Unconfirmed;
    if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH)
        return DownloadEvent::Outcome::Unconfirmed;
    const goffset expected = soup_message_headers_get_content_length(headers);
    const guint64 received = webkit_download_get_received_data_length(download);
    if (expected >= 0 && received >= static_cast<guint64>(expected)) return DownloadEvent::Outcome::Complete;
    log(Level::Warn, "kiln",
        "a download ended early: " + std::to_string(received) + " of " + std::to_string(expected) + " bytes arrived");
    return DownloadEvent::Outcome::Failed;
}

// A path as text: each byte that is not UTF-8 shown as U+FFFD.
std::string lossy_path(const std::filesystem::path& path) {
    gchar* text = g_filename_display_name(path.c_str());
    std::string out = text;
    g_free(text);
    return out;
}

std::string shown_name(const DownloadAnswer& answer) {
    const std::filesystem::path& shown = answer.shown_as.empty() ? *answer.file : answer.shown_as;
    return lossy_path(shown.filename());
}

// The folders that hold links into folders whose path is not UTF-8: the
// session's runtime folder first, as for the web process extension.
std::vector<std::filesystem::path> alias_bases(const AppImpl& app) {
    const std::string& identifier = app.config_.identity.identifier;
    std::vector<std::filesystem::path> bases;
    if (auto runtime = core::runtime_dir()) bases.push_back(*runtime / identifier / "download-folders");
    bases.push_back(core::cache_home() / identifier / "download-folders");
    return bases;
}

// A UTF-8 path the view can write `destination` by.
Result<std::string> writable_path(Tracked& tracked, const std::filesystem::path& destination) {
    const std::string path = destination.string();
    if (core::valid_utf8(path)) return path;
    const std::filesystem::path name = destination.filename();
    if (!core::valid_utf8(name.native()))
        return make_error("its name is not valid UTF-8, and the web view writes only to such names");
    auto window = tracked.window.lock();
    auto app = window ? window->app_impl() : nullptr;
    if (!app) return make_error("the window has closed");
    auto alias = core::FolderAlias::make(destination.parent_path(), alias_bases(*app));
    if (!alias)
        return make_error("the web view writes only to UTF-8 paths, and no way into the folder could be made: " +
                          alias.error().message);
    tracked.alias = std::move(*alias);
    return (tracked.alias->link() / name).string();
}

// The handler's answer to one request, given once. Dropped unanswered, it
// refuses the download.
class Decision {
public:
    explicit Decision(WebKitDownload* download) : download_(WEBKIT_DOWNLOAD(g_object_ref(download))) {}
    ~Decision() {
        if (!decided_) apply({});
        g_object_unref(download_);
    }
    Decision(const Decision&) = delete;
    Decision& operator=(const Decision&) = delete;

    void apply(const DownloadAnswer& answer) {
        if (std::exchange(decided_, true)) return;
        auto* tracked = static_cast<Tracked*>(g_object_get_data(G_OBJECT(download_), kKey));
        if (tracked != nullptr) question_closed(*tracked, answer.file.has_value());
        // Failed meanwhile (reported already): nothing is left to decide.
        if (tracked == nullptr || tracked->reported) return;
        if (!answer.file || !answer.file->is_absolute()) {
            // A refusal ends as cancelled; a destination the view cannot
            // write to is a failure.
            tracked->cancel_requested = !answer.file;
            webkit_download_cancel(download_);
            return;
        }
        auto path = writable_path(*tracked, *answer.file);
        if (!path) {
            tracked->problem = path.error().message;
            log(Level::Warn, "kiln", "a download cannot be written to " + lossy_path(*answer.file) + ": " +
                                         tracked->problem);
            webkit_download_cancel(download_);
            return;
        }
        tracked->destination = *answer.file;
        // The handler chose this exact path, so a file already there is replaced.
        webkit_download_set_allow_overwrite(download_, TRUE);
        webkit_download_set_destination(download_, path->c_str());
        if (auto window = tracked->window.lock(); window && window->alive()) {
            download_bar::add(*window, download_, tracked->id, shown_name(answer));
            tracked->listed = true;
        }
    }

private:
    WebKitDownload* download_;
    bool decided_ = false;
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    // Refused before it asked: nothing to decide.
    if (tracked->cancel_requested) return TRUE;
    auto window = tracked->window.lock();
    if (!window || !window->alive()) {
        webkit_download_cancel(download);
        return TRUE;
    }
    tracked->deciding = true;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Requested;
    event.url = tracked->url;
    event.id = tracked->id;
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::filesystem::path folder = dir != nullptr ? dir : g_get_home_dir();
    event.destination = folder / suggested_leaf(suggested);
    event.name_max = kNameMax - std::strlen(kPartSuffix);
    auto decision = std::make_shared<Decision>(download);
    Window handle(window);
    window->options().on_download(handle, event, [decision](DownloadAnswer answer) { decision->apply(answer); });
    // Answered later, when the handler decides.
    return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    tracked->failed = true;
    const bool by_user = g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
    if (by_user && tracked->cancel_requested) tracked->cancelled = true;
    else if (by_user && !tracked->problem.empty()) return;  // ended here for that problem, said already
    else if (error != nullptr) log(Level::Warn, "kiln", std::string("a download failed: ") + error->message);
}

// The handler's word on where a finished download's data is, given once.
// Dropped unanswered, the list shows it as not saved.
class Settlement {
public:
    Settlement(std::uint64_t id, bool listed) : id_(id), listed_(listed) {}
    ~Settlement() { apply({}); }
    Settlement(const Settlement&) = delete;
    Settlement& operator=(const Settlement&) = delete;
    void apply(const DownloadAnswer& answer) {
        if (std::exchange(done_, true) || !listed_) return;
        download_bar::settled(id_, answer);
    }

private:
    std::uint64_t id_;
    bool listed_;
    bool done_ = false;
};

void on_finished(WebKitDownload* download, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    if (tracked->reported) return;
    tracked->reported = true;
    // Ended before anyone was asked: not the user's answer.
    if (!tracked->deciding) question_closed(*tracked, true);
    // Reported even when the window has closed meanwhile, so the handler can
    // clean up after the download.
    auto window = tracked->window.lock();
    if (!window) return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Finished;
    event.url = tracked->url;
    event.id = tracked->id;
    // The view's data is where it will stay: the link that led there goes.
    tracked->alias.reset();
    if (!tracked->destination.empty()) {
        event.destination = tracked->destination;
    } else if (const char* dest = webkit_download_get_destination(download); dest != nullptr) {
        gchar* path = g_str_has_prefix(dest, "file:") ? g_filename_from_uri(dest, nullptr, nullptr) : nullptr;
        event.destination = path != nullptr ? path : dest;
        g_free(path);
    }
    event.problem = tracked->problem;
    if (tracked->cancelled) event.outcome = DownloadEvent::Outcome::Cancelled;
    else if (tracked->failed) event.outcome = DownloadEvent::Outcome::Failed;
    else event.outcome = completeness(download, tracked->url);
    event.window_active = window->alive() && gtk_window_is_active(window->gtk_window());
    if (tracked->listed) download_bar::ended(tracked->id, event.outcome);
    auto settlement = std::make_shared<Settlement>(tracked->id, tracked->listed);
    Window handle(window);
    window->options().on_download(handle, event, [settlement](DownloadAnswer answer) { settlement->apply(answer); });
}

void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* app = static_cast<AppImpl*>(data);
    WebKitWebView* view = webkit_download_get_web_view(download);
    std::shared_ptr<WindowImpl> window;
    if (view != nullptr)
        for (auto& w : app->windows())
            if (w->alive() && w->web_view() == view) window = w;
    if (!window || !window->options().on_download) return;  // the web view's default handling
    auto* tracked = new Tracked;
    tracked->window = window;
    tracked->id = next_download_id();
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    tracked->url = uri != nullptr ? uri : "";
    g_object_set_data_full(G_OBJECT(download), kKey, tracked,
                           [](gpointer p) { delete static_cast<Tracked*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), tracked);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), tracked);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), tracked);

    // Only as many questions as the user started (core/page_dialogs.h); the
    // rest end at once, which also lets go of their connections.
    const bool frame = download_from_frame(*window, tracked->url);
    const auto verdict = window->page_dialogs.request(Gate::Kind::Download, std::chrono::steady_clock::now(), frame);
    if (verdict == Gate::Verdict::Ask) {
        tracked->asking = true;
        return;
    }
    log_limited(Level::Info, "kiln", "download refused",
                std::string("refused a download the page started: ") +
                    (verdict == Gate::Verdict::AlreadyOpen ? "it already asked where to save one"
                                                           : "it asked again too soon after the last one"));
    tracked->cancel_requested = true;
    webkit_download_cancel(download);
}

}  // namespace

void cancel_download(WebKitDownload* download) {
    auto* tracked = static_cast<Tracked*>(g_object_get_data(G_OBJECT(download), kKey));
    if (tracked == nullptr || tracked->reported) return;
    tracked->cancel_requested = true;
    webkit_download_cancel(download);
}

void attach_downloads(AppImpl& app) {
    // Links of an earlier run that ended before it removed them are no one's.
    if (app.single_instance_)
        for (const auto& base : alias_bases(app)) core::remove_folder_aliases(base);
    g_signal_connect(app.web_context_, "download-started", G_CALLBACK(on_started), &app);
}

}  // namespace kiln::gtk
