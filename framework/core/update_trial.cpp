#include "core/update_trial.h"

#include <sys/wait.h>

#include <csignal>
#include <cstring>

namespace kiln::core {

namespace {
const char* signal_name(int sig) {
    switch (sig) {
        case SIGABRT: return "SIGABRT";
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        case SIGTRAP: return "SIGTRAP";
        case SIGPIPE: return "SIGPIPE";
        default: return nullptr;
    }
}
}  // namespace

ProcessEnd ProcessEnd::from_wait_status(int status) {
    if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
    return {false, WIFEXITED(status) ? WEXITSTATUS(status) : 0};
}

std::string describe(const ProcessEnd& end) {
    if (!end.signaled) return "it exited with status " + std::to_string(end.value);
    std::string text = "it was ended by signal " + std::to_string(end.value);
    if (const char* name = signal_name(end.value)) text += std::string(" (") + name + ")";
    return text;
}

std::optional<TrialReport> parse_trial_report(std::string_view line) {
    if (line == "started") return TrialReport::Started;
    if (line == "healthy") return TrialReport::Healthy;
    if (line == "quitting") return TrialReport::Quitting;
    return std::nullopt;
}

std::string_view trial_report_text(TrialReport report) {
    switch (report) {
        case TrialReport::Started: return "started";
        case TrialReport::Healthy: return "healthy";
        case TrialReport::Quitting: return "quitting";
    }
    return "";
}

TrialJudge::TrialJudge(bool pending) : phase_(pending ? Phase::Watching : Phase::PassingOn) {}

TrialJudge::Actions TrialJudge::report(TrialReport report) {
    Actions a;
    if (phase_ != Phase::Watching) return a;
    switch (report) {
        case TrialReport::Started: started_ = true; break;
        case TrialReport::Quitting: quitting_ = true; break;
        case TrialReport::Healthy:
            // Healthy without having said it started is no proof.
            if (!started_) break;
            phase_ = Phase::Committed;
            a.commit = true;
            break;
    }
    return a;
}

TrialJudge::Actions TrialJudge::quit_signal(int signal) {
    Actions a;
    if (phase_ == Phase::Done) return a;
    if (phase_ == Phase::Watching || phase_ == Phase::Ending) quit_asked_ = true;
    // A process being ended for good needs no quit handshake.
    if (phase_ != Phase::Ending) a.forward = signal;
    return a;
}

TrialJudge::Actions TrialJudge::time_limit() {
    Actions a;
    if (phase_ != Phase::Watching) return a;
    phase_ = Phase::Ending;
    a.kill = true;
    return a;
}

TrialJudge::Actions TrialJudge::exited(const ProcessEnd& end) {
    Actions a;
    const Phase was = phase_;
    if (was == Phase::Done) return a;
    phase_ = Phase::Done;
    switch (was) {
        case Phase::Committed:
        case Phase::PassingOn:
            a.end = Actions::End::PassOn;
            return a;
        case Phase::Ending:
            a.end = Actions::End::Restore;
            a.reason = "it did not start within " + std::to_string(kTrialLimit.count()) + " s";
            a.start_restored = !quit_asked_;
            return a;
        case Phase::Watching:
        case Phase::Done:
            break;
    }
    if (end.clean() && started_ && quitting_) {
        // The user closed it once it was up: it works.
        a.commit = true;
        a.end = Actions::End::PassOn;
        return a;
    }
    if (end.clean() && (quitting_ || quit_asked_)) {
        // Asked to quit before it was up: nothing says it works, nothing that it does not.
        a.end = Actions::End::Undecided;
        a.reason = "it was asked to quit before its window and content were up";
        return a;
    }
    a.end = Actions::End::Restore;
    a.reason = describe(end);
    if (end.clean()) a.reason += " before its window and content were up";
    a.start_restored = !quit_asked_ && !quitting_;
    return a;
}

}  // namespace kiln::core
