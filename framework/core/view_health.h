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
#include <random>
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

// The wait before each next attempt: a step of `first`, doubled after every
// attempt, never more than `longest`; each wait is its step less a random
// part of up to half of it (the step is the longest it can be), so windows
// that lost the same server at the same moment do not come back to it in
// step. The random part comes from `seed`: the same seed, the same waits.
class RetrySchedule {
public:
    explicit RetrySchedule(std::uint64_t seed, std::chrono::milliseconds first = std::chrono::seconds(2),
                           std::chrono::milliseconds longest = std::chrono::seconds(60));

    // The wait before the next attempt; the same until attempted() or reset().
    std::chrono::milliseconds next() const { return next_; }
    // The longest that wait can be.
    std::chrono::milliseconds step() const { return step_; }
    // An attempt was made after that wait: the one after waits longer.
    void attempted();
    // The address answered: the next outage starts from the first step.
    void reset();

private:
    void draw();

    std::mt19937_64 random_;
    std::chrono::milliseconds first_;
    std::chrono::milliseconds longest_;
    std::chrono::milliseconds step_;
    std::chrono::milliseconds next_{0};
};

// What the healing asks of the backend, in order.
struct HealCommand {
    enum class Kind {
        Load,            // load `address` in the view
        ShowStatusPage,  // the application's page for `problem`, as a document without an address
        StartRetry,      // retry_due() after `wait`, in place of any earlier such timer
        CancelRetry,
        // answer_due() and lost_due() after `wait`, each in place of any
        // earlier such timer. One the healing no longer waits for does nothing
        // when it fires.
        StartAnswerTimer,
        StartLostTimer,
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
// - while none of its content is shown (the first load, an attempt from a
//   status page, a reload after its process ended), a load of its own
//   address that ends without an answer fails too: one the web view gave up
//   on by itself (it reports it as cancelled and no other load follows), and
//   one with no answer within kAnswerLimit. A network change never cuts an
//   attempt short: if it fails, the next one goes at once;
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

    // How long a load of the content may go without an answer while none of
    // it is shown (the same limit as the update check's downloads).
    static constexpr std::chrono::seconds kAnswerLimit{30};
    // A load stopped with no other load started: how long a load the page
    // itself may start has before the attempt counts as lost.
    static constexpr std::chrono::milliseconds kLostGrace{500};

    // `origin`: the window's own; `start`: the address it loads first;
    // `status_pages`: the application draws pages for problems; `seed`: the
    // random part of the waits between attempts.
    ViewHealing(std::string origin, std::string start, bool status_pages, std::uint64_t seed);

    // A main-frame load started at `uri`.
    Commands load_started(std::string_view uri);
    // A main-frame document committed at `uri`.
    Commands committed(std::string_view uri);
    // A main-frame load finished (failed ones too); `loading`: a newer load
    // is on its way in the view.
    Commands load_finished(bool loading);
    // The answer timer fired.
    Commands answer_due();
    // The lost-load timer fired; `loading` as for load_finished.
    Commands lost_due(bool loading);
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
    void cancel_retry(Commands& out);
    // Nothing will load unless the window sees to it.
    bool idle(bool loading) const { return state_ != State::Page && !retry_armed_ && !loading; }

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
    bool retry_armed_ = false;
    bool retry_scheduled_ = true;     // the armed retry is on the schedule, not at once
    bool answer_armed_ = false;
    std::string answer_address_;      // the load the answer timer waits on
    bool lost_armed_ = false;
    std::optional<std::string> lost_;  // a load of the content stopped with nothing shown
    std::string lost_address_;        // the one the lost-load timer waits on
    bool attempting_ = false;         // an attempt of the window's own is on its way
    bool network_changed_ = false;    // the system reported a network again during it
};

// The memory, in MiB, past which WebKit ends a page's process (and the view
// loads the page again): 2 GiB, many times what an application's page
// needs, or half the machine's memory where that is less, so that a runaway
// page is ended while the rest of the desktop still has room. 0: not known.
std::uint32_t page_memory_ceiling_mib(std::uint64_t physical_bytes);

}  // namespace kiln::core
