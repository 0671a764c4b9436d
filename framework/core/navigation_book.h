#pragma once
// What a window remembers about its main frame's navigations between the
// web view's reports, and what it answers to each (the backend's navigation
// file feeds it and carries the answers out). The web view's navigation
// decision names no frame, so a load the handler would let only a frame make
// goes ahead until its frame is known (NavigationVerdict::LoadInSubFrame);
// this is where the main frame's loads are judged again before they show:
// - the first request of the main frame's main resource (a load the handler
//   refuses there is handed over: it is stopped, and later reports of it are
//   not asked about again);
// - its response, by where it started and where it ended (a load that began
//   as another site's must not come back into the view by a redirect);
// - its failure, before the web view shows its error page;
// - a document that committed without any of those (about: documents), and
//   that gives way at once to the last document the handler allowed;
// - the page's leave confirmation ("beforeunload"), by the load it is for.
// The handler's own answers are asked through `Judge`.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/log_line.h"
#include "kiln/app.h"

namespace kiln::core {

class NavigationBook {
public:
    // The window's handler, asked about `uri` as the backend reads it; an
    // address that does not parse is refused (and logged).
    using Log = std::function<void(const LogLine&)>;
    // `own_page_pending`: a status page of the window's own is on its way
    // (it commits as about:blank, and is no navigation of the page's).
    NavigationBook(NavigationHandler handler, std::function<bool()> own_page_pending, std::string start, Log log);

    // A navigation action (link, location change, form, redirect), frame
    // unknown: true to let the web view go ahead.
    bool navigation_action(std::string_view uri);
    // A request for a new window (a link with a target, window.open): the
    // address to load in this view instead, if any.
    std::optional<std::string> new_window(std::string_view uri);
    // The same from window.open(), which may name nothing.
    std::optional<std::string> create(std::string_view uri);
    // The main frame's main resource `resource` (any token that tells one
    // from another) started with its first request to `uri`. True: stop the
    // view's load (it is handed over). `stopped_in_page`: the page's process
    // stops the request before it is sent, so the view must not.
    bool main_resource_started(const void* resource, std::string_view uri, bool stopped_in_page);
    // That resource is gone: nothing can be current by its token any more.
    void resource_gone(const void* resource);
    // The response for the main frame's main resource `current`: true to let it show.
    bool main_frame_response(const void* current, std::string_view uri);
    // The page's process stopped a main-frame request for `uri` before it was sent.
    void request_stopped_in_page(const void* current, std::string_view uri);

    enum class LoadError {
        StoppedOnPurpose,  // by a response decision, a newer load, a download
        Other,
    };
    // The main frame's load failed: true to keep the page as it is, false
    // to let the view show its error. `after_commit`: it failed once shown.
    // `stopped_in_page`: the address the page's process gives a stopped request.
    bool load_failed(const void* current, std::optional<std::string_view> uri, bool after_commit,
                     std::optional<LoadError> error, bool stopped_in_page);
    // Any report of the main frame's load.
    void load_changed();
    void load_started();
    // A main-frame document committed: the address to load instead when the
    // handler refuses it, if any.
    std::optional<std::string> committed(std::string_view uri);

    enum class Leave {
        PassOn,   // the page's own question, for the user
        Confirm,  // leave without asking
        Stay,     // refuse: the page stays
    };
    // The page's leave confirmation came.
    Leave leave_confirmation();

private:
    // What a leave confirmation of the page is about, by the last decision.
    enum class Leaving {
        Ask,       // the page's own question, for the user
        Silently,  // a load started only to learn its frame: stopped before anything changes
        Refuse,    // such a load that cannot be stopped once it goes ahead (about:)
    };

    NavigationVerdict ask(std::string_view uri, NavigationFrame frame, bool new_window = false);
    NavigationVerdict main_frame_verdict(const void* current, std::string_view uri);
    std::optional<std::string_view> first_uri(const void* current) const;
    bool handed_over(const void* current, std::optional<std::string_view> uri) const;

    NavigationHandler handler_;
    std::function<bool()> own_page_pending_;
    std::string start_;
    Log log_;
    Leaving leaving_ = Leaving::Ask;
    std::string leaving_uri_;  // Refuse: the load's address
    // The main-frame load stopped as it started and handed to the handler's
    // care: its later reports are not asked about again.
    std::string handed_over_;
    // The current main-frame load was judged as the main frame's before it
    // could show anything.
    bool judged_ = false;
    // The last main-frame document the handler allowed: where the view goes
    // back to when a document it refused was shown all the same.
    std::string last_allowed_;
    // The first address of the main resource that started last.
    const void* resource_ = nullptr;
    std::string first_uri_;
};

}  // namespace kiln::core
