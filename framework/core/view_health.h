#pragma once
// How a window heals its view (ViewHealing), and the rules it goes by: how
// often it reloads a page whose process ended (ReloadBudget), and how long it
// waits between attempts to reach an address that did not answer
// (RetrySchedule). Pure: the backend feeds in what the web view reports and
// carries out the commands. Times are given by the caller.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_line.h"
#include "kiln/view_status.h"

namespace kiln::core {

// Whether `uri` is on `origin` (scheme, host and port, as origin_of gives
// it): the only addresses a window heals and tries again. Empty origins
// match nothing.
bool on_origin(std::string_view origin, std::string_view uri);

// At most `max` reloads within any `period`.
class ReloadBudget {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReloadBudget(int max = 3, Clock::duration period = std::chrono::seconds(60))
        : max_(max), period_(period) {}

    // Spends one reload at `now` if the budget has one left.
    bool take(Clock::time_point now);

private:
    int max_;
    Clock::duration period_;
    std::deque<Clock::time_point> taken_;
};

// The wait before each next attempt: `first`, doubled after every attempt,
// never more than `longest`.
class RetrySchedule {
public:
    explicit RetrySchedule(std::chrono::milliseconds first = std::chrono::seconds(2),
                           std::chrono::milliseconds longest = std::chrono::seconds(60))
        : first_(first), longest_(longest), next_(first) {}

    // The wait before the next attempt.
    std::chrono::milliseconds next() const { return next_; }
    // An attempt was made after that wait: the one after waits longer.
    void attempted();
    // The address answered: the next outage starts from the first wait.
    void reset() { next_ = first_; }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds longest_;
    std::chrono::milliseconds next_;
};

// What the healing asks of the backend, in order.
struct HealCommand {
    enum class Kind {
        Load,            // load `address` in the view
        ShowStatusPage,  // the application's page for `problem`, as a document without an address
        StartRetry,      // retry_due() after `wait`, in place of any earlier such timer
        CancelRetry,
        // The application hears that the page's process ended (what it
        // waited for from the page will not come); page_gone_told() next.
        TellPageGone,
        Log,
    };
    Kind kind = Kind::Log;
    std::string address;
    ViewProblem problem;
    std::chrono::milliseconds wait{0};
    LogLine line;
};

// A window's view heals itself:
// - the page's process ends: the window says so, tells the application and
//   loads its content again where it was on its own origin, a few times a
//   minute at most (ReloadBudget); past that it shows a status page with a
//   way back. A status page that stood in for the page is shown again;
// - a main-frame load on its own origin fails with a network error, or its
//   secure connection fails: a status page, and new attempts ever further
//   apart (RetrySchedule), at once when the system reports a network again.
//   A certificate problem is never bypassed;
// - a certificate refused though the configuration trusts it (the backend
//   gave the trust again): the load is made once more, once per page.
// Loads stopped on purpose, loads that could never have loaded and loads of
// other origins (the same host on another port too) are no outage, and none
// becomes the address tried again. Status pages commit as about:blank.
class ViewHealing {
public:
    using Clock = std::chrono::steady_clock;
    using Commands = std::vector<HealCommand>;

    struct Failure {
        ViewProblem::Kind kind = ViewProblem::Kind::Unreachable;
        ViewProblem::Cause cause = ViewProblem::Cause::NetworkError;
    };
    // A failed main-frame load, as the backend reads its error.
    struct LoadError {
        bool cancelled = false;          // stopped on purpose (a newer load, a status page)
        std::optional<Failure> failure;  // none: no outage (stopped by policy, a scheme that cannot load)
        std::string detail;              // the error's own text
    };
    struct Answer {
        bool handled = false;  // the web view shows nothing of its own for it
        Commands commands;
    };

    // `origin`: the window's own; `start`: the address it loads first;
    // `status_pages`: the application draws pages for problems.
    ViewHealing(std::string origin, std::string start, bool status_pages);

    // A main-frame document committed at `uri`.
    Commands committed(std::string_view uri);
    // A main-frame load failed; `network_available` as the system reports it now.
    Answer load_failed(std::optional<std::string_view> uri, const LoadError& error, bool network_available);
    // The main frame's certificate was refused: `cause` and `words` say how.
    // `trust_given_again`: it is the trusted certificate, and the backend
    // has just given the trust again.
    Answer certificate_refused(std::optional<std::string_view> uri, bool trust_given_again, ViewProblem::Cause cause,
                               const std::string& words);
    // The page's process ended, for `why`.
    Commands process_ended(ViewProblem::Cause cause, std::string why);
    // The application has heard it (TellPageGone). Nothing more when it
    // loaded something again itself meanwhile.
    Commands page_gone_told(Clock::time_point now);
    // The retry timer fired.
    Commands retry_due();
    // The system's network changed.
    Commands network_changed(bool available);
    // A reload of the window: while a status page stands in for the page or
    // the page is gone, its content is loaded again (handled).
    Answer reload();

    // A page is there to hear an event and answer it.
    bool page_can_answer() const { return state_ == State::Page; }
    // A status page of the window's own is on its way (it commits as about:blank).
    bool own_page_pending() const { return own_pending_; }
    // The window shows its own page because its address cannot be reached.
    bool shows_unreachable() const {
        return state_ == State::Own && shown_ && shown_->kind == ViewProblem::Kind::Unreachable;
    }

private:
    enum class State {
        Blank,       // nothing shown yet
        Page,        // a page of the content
        Gone,        // its process ended; nothing loaded since
        Recovering,  // loading it again after that
        Own,         // a status page stands in for it
    };

    bool on_home(std::string_view uri) const { return on_origin(origin_, uri); }
    std::string origin_text() const;
    void failed(Commands& out, Failure failure, const std::string& uri, const std::string& detail);
    void try_again(Commands& out, bool scheduled);
    void show(Commands& out, const ViewProblem& problem);

    std::string origin_;
    std::string resume_;  // the last address shown on the window's own origin
    bool status_pages_;
    State state_ = State::Blank;
    bool own_pending_ = false;    // a status page is on its way
    bool trust_renewed_ = false;  // since the last page: a load made again after the trust was given again
    bool showed_own_ = false;     // the process that ended showed a status page
    ViewProblem::Cause gone_cause_ = ViewProblem::Cause::ProcessCrashed;
    std::string gone_why_;
    std::optional<ViewProblem> shown_;
    RetrySchedule schedule_;
    ReloadBudget budget_;
};

// The memory, in MiB, past which WebKit ends a page's process (and the view
// loads the page again): 2 GiB, many times what an application's page
// needs, or half the machine's memory where that is less, so that a runaway
// page is ended while the rest of the desktop still has room. 0: not known.
std::uint32_t page_memory_ceiling_mib(std::uint64_t physical_bytes);

}  // namespace kiln::core
