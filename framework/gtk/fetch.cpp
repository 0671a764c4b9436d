// The parent's side of the download helper (helper/fetch_helper.cpp), and the
// request both sides read.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gtk/fetch.h"
#include "kiln/embedded.h"

namespace embedded {
extern const File fetch_helper[];
extern const std::size_t fetch_helper_count;
}  // namespace embedded

namespace kiln::gtk {

namespace {

// The child's own time-outs end it first; this is for a child that hangs.
constexpr std::uint64_t kHelperGraceMs = 30'000;
// Applies to what is left in the buffer once the complete lines are taken out, so it bounds one
// unfinished line at 65536 bytes, not the sum of the reports.
constexpr std::size_t kMaxReportLine = 64u << 10;

// Owns one descriptor and closes it on every way out of fetch; -1 stands for none. Copying is off
// because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace

// Blocks the calling thread until the child is reaped, and calls progress on that thread. The
// request goes out as JSON over a socket pair that is the child's stdin and stdout; reports come
// back on it as one JSON object per line, while the body goes straight to descriptor 3. body_fd
// stays open and remains the caller's.
Result<long> fetch(const std::string& program, const FetchRequest& request, int body_fd,
                   const UpdateProgress* progress, FetchPriority priority) {
    const std::string failed = "could not download " + request.what + ": ";
    // The error number is a parameter because posix_spawn returns its error instead of setting
    // errno.
    const auto sys_error = [&](const char* doing, int e) {
        return make_error(failed + doing + ": " + std::strerror(e));
    };
    int pair[2];
    // Close-on-exec keeps both ends out of any program started meanwhile; the child gets only the
    // dup2 copies made below, which do not carry the flag.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return sys_error("cannot start the download helper", errno);
    Fd ours(pair[0]);
    Fd theirs(pair[1]);
    // Above the descriptors the child gets, so no dup2 lands on itself.
    Fd child_io(fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10));
    Fd child_body(fcntl(body_fd, F_DUPFD_CLOEXEC, 10));
    if (child_io.get() < 0 || child_body.get() < 0) return sys_error("cannot start the download helper", errno);
    theirs.reset();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_io.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_io.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_body.get(), 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so the child would inherit this process's
    // choice for SIGPIPE without this reset.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string argv0 = kFetchHelperName;
    char* argv[] = {argv0.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    if (rc == 0 && priority == FetchPriority::Background) {
        // Only on otherwise idle CPU time: loading the program and the TLS
        // handshake must not slow the page the user is waiting for. Set from
        // here because the spawn attributes take no idle class; where the
        // system refuses it, the check runs as it is.
        const sched_param param{};
        sched_setscheduler(pid, SCHED_IDLE, &param);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must hold no copy of the child's end: with one open, the read below would never
    // see end of file when the child exits.
    child_io.reset();
    child_body.reset();
    if (rc != 0) return sys_error("cannot start the download helper", rc);

    std::optional<std::string> outcome_error;
    std::optional<long> status;
    const std::string text = request.to_json().dump();
    // One send may take only part of the text, so the loop goes on from what was accepted.
    // MSG_NOSIGNAL turns a vanished child into an error here instead of a SIGPIPE that could end
    // this process.
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(ours.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // the child has gone; its exit says why
        sent += static_cast<std::size_t>(n);
    }
    // Closes only the sending direction: the child sees the end of its input, and its reports can
    // still be read.
    shutdown(ours.get(), SHUT_WR);

    // Counted from here on the steady clock, which changes to the system time do not move. A
    // timeout_ms of 60000 gives the child 90 seconds.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(request.timeout_ms + kHelperGraceMs);
    std::string pending;
    bool timed_out = false;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{ours.get(), POLLIN, 0};
        // The cap keeps the wait within an int. With 90000 ms left it waits up to 60000, gets 0,
        // goes round, and waits for the remaining 30000.
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;  // then the helper is ended below, not waited for
        if (ready == 0) continue;
        const ssize_t n = read(ours.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        // A read can end in the middle of a line or bring several. After {"status":200}, a newline
        // and {"pro, the first is handled and {"pro stays in pending for the next read. Parsing is
        // told not to throw: a malformed line gives a value that is no object and is skipped.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const auto line = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
            pending.erase(0, nl + 1);
            if (!line.is_object()) continue;
            if (const auto it = line.find("progress"); it != line.end() && it->is_array() && it->size() == 2 &&
                                                       (*it)[0].is_number_unsigned() && (*it)[1].is_number()) {
                // A negative total means the size is unknown: [512, -1] is passed on as 512 bytes
                // with no total.
                const auto total = (*it)[1].get<std::int64_t>();
                if (progress != nullptr && *progress)
                    (*progress)((*it)[0].get<std::uint64_t>(),
                                total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total))
                                           : std::nullopt);
            } else if (const auto e = line.find("error"); e != line.end() && e->is_string()) {
                outcome_error = e->get<std::string>();
            } else if (const auto st = line.find("status"); st != line.end() && st->is_number_integer()) {
                status = st->get<long>();
            }
        }
        if (pending.size() > kMaxReportLine) break;
    }
    // Without a final report the child may still be running, and waitpid would then block on it.
    // The pid cannot have been reused, as an ended child keeps it until it is waited for.
    if (timed_out || (!status && !outcome_error)) kill(pid, SIGKILL);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // The order decides the result: a reported error wins over a status, and either one wins over
    // the time-out.
    if (outcome_error) return make_error(*outcome_error);
    if (status) return *status;
    if (timed_out) return make_error(failed + "the download did not finish in time");
    // SIGKILL is left out because it is what the kill above sends, so it tells nothing about why
    // the helper failed.
    if (WIFSIGNALED(wstatus) && WTERMSIG(wstatus) != SIGKILL)
        return make_error(failed + "the download helper ended with signal " + std::to_string(WTERMSIG(wstatus)));
    return make_error(failed + "the download helper ended without an answer");
}

// Copies the embedded helper into an in-memory file, seals it and returns a close-on-exec
// descriptor numbered 10 or higher, which the caller owns.
Result<int> open_fetch_helper() {
    if (embedded::fetch_helper_count != 1) return make_error("the download helper is missing from this build");
    const auto& file = embedded::fetch_helper[0];
#ifndef MFD_EXEC
    constexpr unsigned MFD_EXEC = 0x0010U;
#endif
    // Kernels that know executable in-memory files want to be told.
    int fd = memfd_create(kFetchHelperName, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    // Older kernels reject the unknown flag with EINVAL, so the same call is tried without it.
    // Sealing must be allowed at creation, or the seals below are refused.
    if (fd < 0 && errno == EINVAL) fd = memfd_create(kFetchHelperName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return make_error(std::string("cannot prepare the download helper: ") + std::strerror(errno));
    const std::uint8_t* data = file.data;
    std::size_t left = file.size;
    while (left > 0) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, since close may overwrite errno. A write of 0 bytes sets no errno and
            // counts as EIO, so the loop cannot spin.
            const int e = n < 0 ? errno : EIO;
            close(fd);
            return make_error(std::string("cannot prepare the download helper: ") + std::strerror(e));
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // Nothing can change what runs from here on.
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // Above the descriptors the helper is given, which would hide this one
    // before it is run.
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    // Kept for the message below, because close comes before the check. The seals belong to the
    // file, so they hold for the new descriptor too.
    const int e = errno;
    close(fd);
    if (high < 0) return make_error(std::string("cannot prepare the download helper: ") + std::strerror(e));
    return high;
}

}  // namespace kiln::gtk
