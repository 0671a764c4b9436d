// The trial watcher (see linux/update_trial.h): run by the old program in its
// own process at the restart after an install, from a copy carried inside the
// old program, so nothing of the new version's code judges the new version.
//
//   kiln-trial <job descriptor>
//
// Starts the new version as its child and watches it for core::kTrialLimit:
// its reports over a socket, its end, the quit signals sent to this process
// (passed on, so the quit handshake runs). Healthy: the update is committed,
// and this process stays the new version's parent and ends as it does.
// Failed: the new version is ended, the kept copy checked against its
// recorded hash and put back over the program, and the restored version
// started in this same process. Every step goes to the application's log.
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/log_service.h"
#include "core/posix.h"
#include "core/semver.h"
#include "core/update_files.h"
#include "core/update_state.h"
#include "core/update_trial.h"
#include "linux/update_trial.h"
#include "kiln/log.h"

extern char** environ;

namespace {

using kiln::core::TrialJudge;
using Actions = TrialJudge::Actions;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kiln::updater";
constexpr std::size_t kMaxClients = 4;
constexpr std::size_t kMaxLine = 256;

void info(std::string m) { kiln::logging::info(kTarget, std::move(m)); }
void warn(std::string m) { kiln::logging::warn(kTarget, std::move(m)); }
void error(std::string m) { kiln::logging::error(kTarget, std::move(m)); }

std::optional<kiln::os::TrialJob> read_job(int fd) {
    constexpr std::size_t kMaxJob = 1u << 20;
    std::string text;
    (void)kiln::core::read_all_at(fd, 0, text, kMaxJob + 1);
    if (text.size() > kMaxJob) return std::nullopt;
    return kiln::os::TrialJob::from_json(nlohmann::json::parse(text, nullptr, false));
}

// Everything but the standard streams and `keep` is the old program's, and
// none of it is the new version's business.
void close_inherited(int keep) {
    std::vector<int> fds;
    if (const auto dir = std::filesystem::path("/proc/self/fd"); std::filesystem::exists(dir)) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            const int fd = std::atoi(entry.path().filename().c_str());
            if (fd > 2 && fd != keep) fds.push_back(fd);
        }
    }
    for (const int fd : fds) close(fd);
}

sigset_t watched_signals() {
    sigset_t set = kiln::core::quit_signals();
    sigaddset(&set, SIGCHLD);
    return set;
}

class Watcher {
public:
    explicit Watcher(kiln::os::TrialJob job) : job_(std::move(job)) {}
    [[noreturn]] void run();

private:
    bool listen_for_reports();
    void stop_listening();
    pid_t spawn_new_version();
    void apply(const Actions& a);
    void accept_reporters(pid_t child = -1);
    void read_client(std::size_t i);
    [[noreturn]] void pass_on(const kiln::core::ProcessEnd& end);
    [[noreturn]] void restore(const std::string& reason, bool start_restored);
    void commit();
    void tell_user_to_reinstall();
    [[noreturn]] void exec_restored();

    kiln::os::TrialJob job_;
    std::optional<kiln::core::PendingTrial> trial_;
    kiln::core::Fd signals_;
    kiln::core::Fd listener_;
    std::vector<std::pair<kiln::core::Fd, std::string>> clients_;
    pid_t child_ = -1;
    kiln::core::ProcessEnd end_;
    std::optional<TrialJudge> judge_;
};

bool Watcher::listen_for_reports() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (job_.socket_path.size() >= sizeof addr.sun_path) return false;
    job_.socket_path.copy(addr.sun_path, job_.socket_path.size());
    unlink(job_.socket_path.c_str());
    listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_ || bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(job_.socket_path.c_str(), 0600) != 0 || listen(listener_.get(), 4) != 0) {
        warn("cannot listen at " + job_.socket_path + ": " + kiln::core::errno_text(errno));
        listener_.reset();
        return false;
    }
    return true;
}

void Watcher::stop_listening() {
    clients_.clear();
    if (listener_) {
        listener_.reset();
        unlink(job_.socket_path.c_str());
    }
}

pid_t Watcher::spawn_new_version() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The mask the program starts with from a restart: nothing blocked but
    // the quit signals, which it reads from a signalfd; held from its first
    // instruction, one passed on during its start waits for its loop rather
    // than ending it half-started. Every signal this watcher changed goes back
    // to its default.
    const sigset_t quit = kiln::core::quit_signals();
    posix_spawnattr_setsigmask(&attr, &quit);
    sigset_t defaults = watched_signals();
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (auto& a : job_.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, job_.program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

void Watcher::run() {
    const sigset_t watched = watched_signals();
    signals_.reset(signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_) {
        // Without it no end could be seen: start the new version the plain way.
        std::vector<char*> argv;
        for (auto& a : job_.argv) argv.push_back(a.data());
        argv.push_back(nullptr);
        error("cannot watch the trial start of " + job_.trial_version + ": " + kiln::core::errno_text(errno));
        signal(SIGPIPE, SIG_DFL);
        const sigset_t quit = kiln::core::quit_signals();
        sigprocmask(SIG_SETMASK, &quit, nullptr);
        execv(job_.program.c_str(), argv.data());
        _exit(1);
    }
    const auto state = kiln::core::read_update_state(job_.state_file);
    const bool pending = state.trial && state.trial->to_version == job_.trial_version &&
                         state.trial->from_version == job_.running_version && state.trial->program == job_.program;
    if (pending) trial_ = state.trial;
    else
        warn("no trial start of " + job_.trial_version + " is recorded in " + job_.state_file +
             " (or the record is unreadable): it starts without a watch, and nothing is restored");
    if (trial_ && !listen_for_reports()) {
        warn(job_.trial_version + " starts without a watch: it could not report how its start goes");
        trial_.reset();
    }
    judge_.emplace(trial_.has_value());

    child_ = spawn_new_version();
    if (child_ < 0) {
        const std::string why = "it could not be started: " + kiln::core::errno_text(errno);
        if (trial_) restore(why, true);
        error("could not start " + job_.program + ": " + why);
        _exit(1);
    }
    if (trial_)
        info("trial start of " + job_.trial_version + " (process " + std::to_string(child_) + "): it has " +
             std::to_string(kiln::core::kTrialLimit.count()) + " s to show its window and content and run on for " +
             std::to_string(kiln::core::kHealthyAfter.count()) + " s; otherwise " + trial_->from_version +
             " comes back");

    const auto deadline = Clock::now() + kiln::core::kTrialLimit;
    bool limit_passed = false;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({signals_.get(), POLLIN, 0});
        if (listener_) fds.push_back({listener_.get(), POLLIN, 0});
        const std::size_t first_client = fds.size();
        for (const auto& c : clients_) fds.push_back({c.first.get(), POLLIN, 0});
        int timeout = -1;
        if (!judge_->committed() && trial_ && !limit_passed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = static_cast<int>(std::max<long long>(left, 0));
        }
        const int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            limit_passed = true;
            apply(judge_->time_limit());
            continue;
        }
        for (std::size_t i = clients_.size(); i-- > 0;)
            if (fds[first_client + i].revents != 0) read_client(i);
        if (listener_ && fds[1].revents != 0) accept_reporters();
        if (fds[0].revents != 0) {
            signalfd_siginfo si;
            while (read(signals_.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo != SIGCHLD) {
                    apply(judge_->quit_signal(static_cast<int>(si.ssi_signo)));
                    continue;
                }
                // The old program's own helpers end here too: only the new version counts.
                int status = 0;
                for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
                    if (pid != child_) continue;
                    const pid_t ended = child_;
                    child_ = -1;
                    end_ = kiln::core::ProcessEnd::from_wait_status(status);
                    // What it said just before it ended still counts, also
                    // from a connection not taken yet.
                    accept_reporters(ended);
                    for (std::size_t i = clients_.size(); i-- > 0;) read_client(i);
                    apply(judge_->exited(end_));
                }
            }
        }
    }
}

void Watcher::accept_reporters(pid_t child) {
    if (child < 0) child = child_;
    while (listener_) {
        kiln::core::Fd c(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!c) {
            if (errno == EINTR) continue;
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // Only the new version's own reports count.
        if (clients_.size() < kMaxClients && getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
            cred.pid == child && cred.uid == geteuid())
            clients_.emplace_back(std::move(c), std::string());
    }
}

void Watcher::read_client(std::size_t i) {
    if (i >= clients_.size()) return;
    auto& [fd, pending] = clients_[i];
    char buf[256];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (const auto report = kiln::core::parse_trial_report(line)) apply(judge_->report(*report));
            if (clients_.size() <= i) return;  // committed: the reports are over
        }
        if (pending.size() > kMaxLine) break;
    }
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
}

void Watcher::apply(const Actions& a) {
    if (a.commit) commit();
    if (a.forward && child_ > 0) kill(child_, *a.forward);
    if (a.kill && child_ > 0) {
        warn(job_.trial_version + " did not become healthy within " + std::to_string(kiln::core::kTrialLimit.count()) +
             " s: ending it");
        kill(child_, SIGKILL);
    }
    switch (a.end) {
        case Actions::End::None: return;
        case Actions::End::PassOn: pass_on(end_);
        case Actions::End::Restore: restore(a.reason, a.start_restored);
        case Actions::End::Undecided: {
            info("the trial start of " + job_.trial_version + " ends without a verdict (" + a.reason + "); " +
                 job_.trial_version + " stays installed");
            auto state = kiln::core::read_update_state(job_.state_file);
            if (state.trial && trial_ && *state.trial == *trial_) {
                state.trial.reset();
                if (auto s = kiln::core::write_update_state(job_.state_file, state); !s) warn(s.error().message);
            }
            pass_on(end_);
        }
    }
}

void Watcher::commit() {
    stop_listening();
    auto state = kiln::core::read_update_state(job_.state_file);
    const auto version = kiln::core::parse_semver(job_.trial_version);
    if (version) kiln::core::commit_trial(state, *version);
    if (auto s = kiln::core::write_update_state(job_.state_file, state); !s)
        error("could not record the commit of " + job_.trial_version + ": " + s.error().message);
    info(job_.trial_version + " is healthy: the update is committed, and the floor for later updates is " +
         (state.floor ? state.floor->to_string() : job_.trial_version));
}

void Watcher::pass_on(const kiln::core::ProcessEnd& end) {
    stop_listening();
    if (!end.signaled) _exit(end.value);
    // Ended by a signal: so is this process, as a parent waiting for it
    // expects; the new version left its own core file if it was to leave one.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(end.value, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, end.value);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(end.value);
    _exit(128 + end.value);
}

void Watcher::restore(const std::string& reason, bool start_restored) {
    stop_listening();
    const auto& t = *trial_;
    warn(t.to_version + " could not start on this computer: " + reason + "; restoring " + t.from_version);
    const std::filesystem::path program(t.program);
    kiln::core::Fd kept(open(t.kept.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    kiln::Result<std::string> restored = kiln::make_error("");
    if (!kept || fstat(kept.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        restored = kiln::make_error("cannot restore " + t.from_version + ": its kept copy " + t.kept +
                                    " cannot be read: " + kiln::core::errno_text(errno));
    } else {
        struct stat prog {};
        std::optional<std::pair<uid_t, gid_t>> owner;
        if (stat(t.program.c_str(), &prog) == 0) owner = std::make_pair(prog.st_uid, prog.st_gid);
        restored = kiln::core::copy_into_place(kept.get(), program.parent_path().string(), program.filename().string(),
                                               program.filename().string(), t.mode, t.kept_sha256, owner,
                                               "cannot restore " + t.from_version + " from " + t.kept);
    }
    auto state = kiln::core::read_update_state(job_.state_file);
    const auto failed = kiln::core::parse_semver(t.to_version);
    const auto previous = kiln::core::parse_semver(t.from_version);
    if (failed && previous) kiln::core::fail_trial(state, *failed, *previous, restored.ok(), reason);
    if (auto s = kiln::core::write_update_state(job_.state_file, state); !s)
        error("could not record that " + t.to_version + " failed: " + s.error().message);
    if (!restored) {
        error(restored.error().message + "; " + t.to_version +
              " stays in place: reinstall " + job_.product_name + " to go on");
        tell_user_to_reinstall();
        _exit(1);
    }
    unlink(t.kept.c_str());
    info("restored " + t.from_version + " over " + t.program + " (SHA-256 " + *restored + " as recorded)");
    if (!start_restored) {
        info("not starting " + t.from_version + ": a quit was asked for");
        _exit(0);
    }
    exec_restored();
}

void Watcher::exec_restored() {
    info("starting " + trial_->from_version);
    std::vector<char*> argv;
    for (auto& a : job_.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    signals_.reset();
    // As the new version was started; a quit signal still pending reaches
    // the restored version's own loop.
    signal(SIGPIPE, SIG_DFL);
    const sigset_t quit = kiln::core::quit_signals();
    sigprocmask(SIG_SETMASK, &quit, nullptr);
    execv(job_.program.c_str(), argv.data());
    error("could not start " + job_.program + ": " + kiln::core::errno_text(errno));
    _exit(1);
}

// Nothing with a window can say it: the new version does not start, and the
// old one is not there to run.
void Watcher::tell_user_to_reinstall() {
    const auto& t = *trial_;
    const std::string title = job_.product_name + " needs to be reinstalled";
    const std::string body = job_.product_name + " " + t.to_version + " could not start on this computer, and the " +
                             "copy of " + job_.product_name + " " + t.from_version +
                             " kept to go back to is damaged. Reinstall " + job_.product_name + ".";
    std::fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus == nullptr) {
        warn(std::string("could not tell the user: ") + (err != nullptr ? err->message : "no session bus"));
        g_clear_error(&err);
        return;
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", job_.product_name.c_str(), 0u, "dialog-error", title.c_str(), body.c_str(),
                      nullptr, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (reply == nullptr) {
        warn(std::string("could not tell the user: ") + (err != nullptr ? err->message : "no answer"));
        g_clear_error(&err);
    } else {
        g_variant_unref(reply);
    }
    g_object_unref(bus);
}

}  // namespace

int main(int argc, char** argv) {
    // Run from an in-memory file, it would be named after a descriptor number.
    prctl(PR_SET_NAME, kiln::os::kTrialWatcherName);
    // The quit signals come blocked from the old program; SIGCHLD joins them,
    // and all are read from one descriptor.
    const sigset_t watched = watched_signals();
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);

    const int job_fd = argc == 2 ? std::atoi(argv[1]) : -1;
    auto job = job_fd > 2 ? read_job(job_fd) : std::nullopt;
    close_inherited(-1);
    if (!job) {
        std::fprintf(stderr, "%s: no usable job\n", kiln::os::kTrialWatcherName);
        return 2;
    }
    kiln::Identity identity;
    identity.product_name = job->product_name;
    identity.identifier = job->identifier;
    identity.version = job->running_version;
    auto logs = kiln::core::LogService::start(identity, kiln::LoggingOptions{});

    Watcher watcher(std::move(*job));
    watcher.run();
}
