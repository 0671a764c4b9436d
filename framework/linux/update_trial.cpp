// Both ends of a trial start inside the program (see update_trial.h): the
// old program turning into the watcher at its restart, and the new version
// reporting to its watcher.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/posix.h"
#include "core/single_instance.h"
#include "core/update_state.h"
#include "core/update_trial.h"
#include "kiln/embedded.h"
#include "kiln/log.h"
#include "linux/fetch.h"
#include "linux/loop.h"
#include "linux/update_trial.h"

namespace embedded {
extern const File trial_watcher[];
extern const std::size_t trial_watcher_count;
}  // namespace embedded

namespace kiln::os {

namespace {
constexpr std::string_view kTarget = "kiln::updater";

// The runtime folder when it is this user's alone.
Result<std::filesystem::path> private_runtime_folder(const std::string& identifier) {
    auto folder = core::SingleInstance::default_folder(identifier);
    if (!folder) return folder.error();
    if (auto ec = core::create_private_directories(*folder))
        return make_error("cannot create the folder " + folder->string() + ": " + ec.message());
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the folder's place fails S_ISDIR. The
    // mask 077 keeps the group and other bits: mode 0700 passes, while 0750 leaves 050 and is
    // refused.
    if (lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return make_error("the folder " + folder->string() + " is not this user's alone");
    return *folder;
}
}  // namespace

// ---- the old program's side ----

void exec_trial_watcher(const RunningProgram& running, const std::string& trial_version) {
    // Yields void, so "return fail(...)" logs the reason and leaves in one statement, handing
    // control back to the caller.
    const auto fail = [](const std::string& why) {
        log(Level::Warn, kTarget, "the new version starts without a watch over its trial start: " + why);
    };
    if (embedded::trial_watcher_count != 1) return fail("the watcher is missing from this build");
    const Identity& identity = running.identity;
    auto folder = private_runtime_folder(identity.identifier);
    if (!folder) return fail(folder.error().message);

    TrialJob job;
    job.program = running.exe_path;
    job.argv = running.argv;
    // TrialJob::from_json refuses an empty argv, so the program's own path stands in as the only
    // argument.
    if (job.argv.empty()) job.argv.push_back(running.exe_path);
    job.product_name = identity.product_name;
    job.identifier = identity.identifier;
    job.running_version = identity.version;
    job.trial_version = trial_version;
    job.state_file = core::update_state_path(identity).string();
    // exec keeps the process id, so getpid() here is already the watcher's id, and the new
    // version, as its child, builds the same name from getppid().
    job.socket_path = (*folder / trial_socket_name(getpid())).string();
    // sun_path holds 108 bytes on Linux. With >=, the longest path accepted is 107, which leaves
    // room for the closing null.
    if (job.socket_path.size() >= sizeof(sockaddr_un{}.sun_path))
        return fail("the socket path " + job.socket_path + " is too long");

    const auto& file = embedded::trial_watcher[0];
    auto program = open_sealed_program(file.data, file.size, kTrialWatcherName, "the trial watcher");
    if (!program) return fail(program.error().message);
    core::Fd program_fd(*program);
    // Not close-on-exec: the watcher reads it after the exec.
    core::Fd job_fd(memfd_create("trial-job", 0));
    if (!job_fd || !core::write_all(job_fd.get(), job.to_json().dump()))
        return fail("cannot hand the watcher its job: " + core::errno_text(errno));

    std::string argv0 = kTrialWatcherName;
    // The watcher finds its job by descriptor number, passed as decimal text in its one argument,
    // for example "7".
    std::string job_arg = std::to_string(job_fd.get());
    char* argv[] = {argv0.data(), job_arg.data(), nullptr};
    // The program exists only in memory, so its /proc entry serves as the path to execute.
    const std::string path = "/proc/self/fd/" + std::to_string(program_fd.get());
    // On success this never returns and no destructor here runs, so job_fd stays open for the
    // watcher. The line below is reached only on failure.
    execv(path.c_str(), argv);
    fail("cannot start the watcher: " + core::errno_text(errno));
}

// ---- the new version's side ----

struct TrialReporter::State : std::enable_shared_from_this<State> {
    // Also tells whether there is anyone to report to: when empty, send() and maybe_started() do
    // nothing and on_trial() is false.
    core::Fd socket;
    bool started = false;
    bool healthy = false;
    bool shown = false;
    bool content = false;
    bool watching = false;
    TimerHandle timer;

    void send(core::TrialReport report) {
        if (!socket) return;
        const std::string line = std::string(core::trial_report_text(report)) + "\n";
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
        // program, and MSG_DONTWAIT keeps a full buffer from stalling the event loop. A partly
        // sent line counts as a failure too.
        if (::send(socket.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(line.size())) {
            // The watcher has gone: it judges by what it saw.
            log(Level::Warn, kTarget, "the trial watcher no longer listens: " + core::errno_text(errno));
            socket.reset();
        }
    }

    void maybe_started() {
        // Window and content may come up in either order, and each calls here. Only the call that
        // finds both set goes on, and started keeps repeats from sending a second report or
        // starting a second timer.
        if (started || !shown || !content || !socket) return;
        started = true;
        send(core::TrialReport::Started);
        log(Level::Info, kTarget, "the window and its content are up; healthy after " +
                                      std::to_string(core::kHealthyAfter.count()) + " s more of running");
        // The callback holds only a weak reference, so a pending timer does not keep State alive.
        // weak_from_this() needs State to be owned by a shared_ptr, which the constructor sees to.
        timer = start_timeout(core::kHealthyAfter, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->healthy = true;
            self->send(core::TrialReport::Healthy);
            // Healthy is the last report, so the connection is closed after it and a later quit
            // sends nothing.
            self->socket.reset();
        });
    }
};

TrialReporter::TrialReporter() : state_(std::make_shared<State>()) {}
// Dropping the handle would not stop the timer, so it is cancelled here.
TrialReporter::~TrialReporter() { state_->timer.cancel(); }

void TrialReporter::connect(const std::string& identifier) {
    const pid_t parent = getppid();
    // An orphan adopted by init sees parent 1, and a parent outside this pid namespace shows as 0;
    // neither is taken for a watcher.
    if (parent <= 1) return;
    auto folder = core::SingleInstance::default_folder(identifier);
    if (!folder) return;
    const std::string path = (*folder / trial_socket_name(parent)).string();
    struct stat st {};
    // On an ordinary start there is no such socket, so this returns without logging.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return;
    // copy() adds no null, but addr was zeroed and the length check leaves at least one zero byte
    // after the path.
    path.copy(addr.sun_path, path.size());
    core::Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Refused: a socket left by a watcher that was killed, whose number the parent now has.
        if (errno != ECONNREFUSED)
            log(Level::Warn, kTarget, "cannot reach the trial watcher at " + path + ": " + core::errno_text(errno));
        return;
    }
    // Only the parent that watches this process is told anything.
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so they show who really holds the other end, whatever
    // the socket's name says. On a mismatch s is not stored, and the program runs as if unwatched.
    if (getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != parent ||
        cred.uid != geteuid())
        return;
    state_->socket = std::move(s);
    log(Level::Info, kTarget, "this version is on its trial start, watched by process " + std::to_string(parent));
}

bool TrialReporter::on_trial() const { return state_->socket && !state_->healthy; }

bool TrialReporter::take_window() {
    // Only the first call during a trial gets true, so a single window is picked for watching;
    // without a watcher no window is.
    if (!state_->socket || state_->watching) return false;
    state_->watching = true;
    return true;
}

void TrialReporter::window_shown() {
    state_->shown = true;
    state_->maybe_started();
}

void TrialReporter::content_shown() {
    state_->content = true;
    state_->maybe_started();
}

void TrialReporter::exiting(bool clean_quit) {
    // Written straight to the socket, so it needs no running event loop. An exit that is not a
    // clean quit sends nothing from here.
    if (clean_quit && on_trial()) state_->send(core::TrialReport::Quitting);
}

}  // namespace kiln::os
