#include "core/navigation_book.h"

#include <utility>

namespace kiln::core {

namespace {
constexpr std::string_view kBlank = "about:blank";
}  // namespace

NavigationBook::NavigationBook(NavigationHandler handler, std::function<bool()> own_page_pending, std::string start,
                               Log log)
    : handler_(std::move(handler)),
      own_page_pending_(std::move(own_page_pending)),
      start_(std::move(start)),
      log_(std::move(log)) {}

NavigationVerdict NavigationBook::ask(std::string_view uri, NavigationFrame frame, bool new_window) {
    if (!handler_) return NavigationVerdict::Allow;
    // Not the page's navigation: the window's own status page.
    if (uri == kBlank && own_page_pending_ && own_page_pending_()) return NavigationVerdict::Allow;
    auto url = parse_url(uri);
    if (!url) {
        // Whatever cannot be read cannot be judged: it does not load.
        log_({Level::Warn, "refused a navigation to an unreadable URL: " + url.error().message, "unreadable URL"});
        return NavigationVerdict::Cancel;
    }
    return handler_(NavigationRequest{std::move(*url), frame, new_window});
}

std::optional<std::string_view> NavigationBook::first_uri(const void* current) const {
    if (current == nullptr || current != resource_) return std::nullopt;
    return std::string_view(first_uri_);
}

// The main frame shows a load only if the handler allows both where it
// started and where it ended. The start is asked first, so a refused link is
// the one that was followed.
NavigationVerdict NavigationBook::main_frame_verdict(const void* current, std::string_view uri) {
    if (auto first = first_uri(current); first && !uri.empty() && *first != uri &&
                                         ask(*first, NavigationFrame::Main) != NavigationVerdict::Allow)
        return NavigationVerdict::Cancel;
    return ask(uri, NavigationFrame::Main);
}

bool NavigationBook::handed_over(const void* current, std::optional<std::string_view> uri) const {
    if (handed_over_.empty()) return false;
    if (uri && handed_over_ == *uri) return true;
    auto first = first_uri(current);
    return first && handed_over_ == *first;
}

bool NavigationBook::navigation_action(std::string_view uri) {
    const NavigationVerdict verdict = ask(uri, NavigationFrame::Unknown);
    leaving_ = Leaving::Ask;
    if (verdict == NavigationVerdict::LoadInSubFrame) {
        leaving_ = uri.rfind("about:", 0) == 0 ? Leaving::Refuse : Leaving::Silently;
        leaving_uri_ = std::string(uri);
    }
    return verdict != NavigationVerdict::Cancel;
}

std::optional<std::string> NavigationBook::new_window(std::string_view uri) {
    leaving_ = Leaving::Ask;
    // No second window: a target the main frame may show loads in this view.
    if (ask(uri, NavigationFrame::Main, true) == NavigationVerdict::Allow) return std::string(uri);
    return std::nullopt;
}

std::optional<std::string> NavigationBook::create(std::string_view uri) {
    // window.open() with no address has nothing to judge or show.
    if (uri.empty() || uri == kBlank) return std::nullopt;
    if (ask(uri, NavigationFrame::Main, true) == NavigationVerdict::Allow) return std::string(uri);
    return std::nullopt;
}

bool NavigationBook::main_resource_started(const void* resource, std::string_view uri, bool stopped_in_page) {
    resource_ = resource;
    first_uri_ = std::string(uri);
    judged_ = true;
    if (ask(uri, NavigationFrame::Main) == NavigationVerdict::Allow) return false;
    handed_over_ = std::string(uri);
    // Stopping the view as well would end the page's own loads in flight.
    return !stopped_in_page;
}

void NavigationBook::resource_gone(const void* resource) {
    if (resource != nullptr && resource == resource_) {
        resource_ = nullptr;
        first_uri_.clear();
    }
}

bool NavigationBook::main_frame_response(const void* current, std::string_view uri) {
    // The main frame shows only what the handler allows there, whatever it said before.
    judged_ = true;
    return !handed_over(current, uri) && main_frame_verdict(current, uri) == NavigationVerdict::Allow;
}

void NavigationBook::request_stopped_in_page(const void* current, std::string_view uri) {
    log_({Level::Info, "stopped a main-frame request to another origin before it was sent",
          "main-frame request stopped"});
    if (handed_over(current, uri)) return;
    handed_over_ = std::string(uri);
    if (ask(uri, NavigationFrame::Main) == NavigationVerdict::Allow)
        log_({Level::Warn, "a main-frame load was stopped: its origin is not one the main frame may load from",
              "main frame origin"});
}

bool NavigationBook::load_failed(const void* current, std::optional<std::string_view> uri, bool after_commit,
                                 std::optional<LoadError> error, bool stopped_in_page) {
    leaving_ = Leaving::Ask;
    // Stopped in the page's process and handed on already; the page stays.
    if (stopped_in_page) return true;
    if (after_commit || !error) return false;
    // Already dealt with.
    if (*error == LoadError::StoppedOnPurpose) return false;
    if (handed_over(current, uri)) return true;
    // Allowed: the view's error page. Refused: the page stays as it was.
    return main_frame_verdict(current, uri.value_or(std::string_view())) != NavigationVerdict::Allow;
}

void NavigationBook::load_changed() { leaving_ = Leaving::Ask; }

void NavigationBook::load_started() {
    handed_over_.clear();
    judged_ = false;
}

std::optional<std::string> NavigationBook::committed(std::string_view uri) {
    // The window's own status page is no document of the handler's.
    if (uri == kBlank && own_page_pending_ && own_page_pending_()) return std::nullopt;
    if (!judged_ && ask(uri, NavigationFrame::Main) != NavigationVerdict::Allow) {
        std::string back = last_allowed_.empty() ? start_ : last_allowed_;
        log_({Level::Warn, "a page the navigation handler refused was shown; loading " + back + " again", {}});
        return back;
    }
    last_allowed_ = std::string(uri);
    return std::nullopt;
}

NavigationBook::Leave NavigationBook::leave_confirmation() {
    switch (std::exchange(leaving_, Leaving::Ask)) {
        case Leaving::Ask:
            return Leave::PassOn;
        case Leaving::Silently:
            // The load only runs to learn its frame; in the main frame it is
            // stopped before anything changes: nothing to ask the user about.
            return Leave::Confirm;
        case Leaving::Refuse:
            // The page is about to be left for a load that cannot be stopped
            // later if it is the main frame's. The handler has the last word;
            // anything but Allow stays.
            return ask(leaving_uri_, NavigationFrame::Main) == NavigationVerdict::Allow ? Leave::PassOn : Leave::Stay;
    }
    return Leave::PassOn;
}

}  // namespace kiln::core
