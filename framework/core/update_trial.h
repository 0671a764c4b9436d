#pragma once
// The trial start of a version just installed, as its watcher judges it. The
// watcher is the new process's parent and is not the new version's code: it
// sees the process end (exit status or signal), the new version's reports,
// the time limit and the quit signals sent to it, and decides. Pure logic.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kiln::core {

// A trial that has not committed by then has failed.
inline constexpr std::chrono::seconds kTrialLimit{60};
// How long the main loop must go on running once the window and its content
// are up before the new version counts as healthy.
inline constexpr std::chrono::seconds kHealthyAfter{10};

// How a process ended, as waitpid tells it.
struct ProcessEnd {
    bool signaled = false;
    int value = 0;  // the exit status, or the signal's number

    static ProcessEnd from_wait_status(int status);
    bool clean() const { return !signaled && value == 0; }
    bool operator==(const ProcessEnd&) const = default;
};

// "it exited with status 1", "it was ended by signal 6 (SIGABRT)"
std::string describe(const ProcessEnd& end);

// What the new version tells its watcher, one line each.
enum class TrialReport {
    Started,   // its window is shown and its content is up (or its own offline page)
    Healthy,   // and its main loop has gone on running for kHealthyAfter since
    Quitting,  // it is quitting the usual way, asked to
};
std::optional<TrialReport> parse_trial_report(std::string_view line);
std::string_view trial_report_text(TrialReport report);

class TrialJudge {
public:
    // pending: the record holds this trial. Without it the watcher judges
    // nothing and only passes signals and the exit status on.
    explicit TrialJudge(bool pending);

    struct Actions {
        bool commit = false;         // the new version has proved itself: record it
        std::optional<int> forward;  // pass this quit signal on to the new version
        bool kill = false;           // end the new version now
        enum class End {
            None,       // the watch goes on
            PassOn,     // exit as the new version did
            Restore,    // put the kept version back (why: reason)
            Undecided,  // the trial ends without a verdict: nothing is restored
        };
        End end = End::None;
        std::string reason;
        // Restore: start the restored version afterwards. Not when a quit was
        // asked for: the user or the system wanted the program gone.
        bool start_restored = false;
    };

    Actions report(TrialReport report);
    Actions quit_signal(int signal);
    Actions time_limit();
    Actions exited(const ProcessEnd& end);

    bool committed() const { return phase_ == Phase::Committed; }

private:
    enum class Phase { Watching, Ending, Committed, PassingOn, Done };
    Phase phase_;
    bool started_ = false;
    bool quitting_ = false;
    bool quit_asked_ = false;
};

}  // namespace kiln::core
