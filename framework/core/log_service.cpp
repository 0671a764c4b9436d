#include "core/log_service.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "core/paths.h"

namespace kiln::core {

namespace {

// Opens for appending without blocking on a FIFO planted at the path, then
// makes sure it is a plain file.
Result<Fd> open_regular(const std::filesystem::path& path, int extra_flags) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | extra_flags, 0644));
    if (!fd) return make_error(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return make_error("not a regular file");
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Holds SIGPIPE back on this thread for the scope, so a stream whose reader
// has gone ends nothing; a SIGPIPE raised meanwhile is taken away again.
class PipeSignalHeld {
public:
    PipeSignalHeld() {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalHeld() {
        if (raised && !was_pending_) {
            const timespec zero{};
            sigtimedwait(&pipe_only_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
    bool raised = false;

private:
    sigset_t pipe_only_;
    sigset_t previous_;
    bool was_pending_ = false;
};

bool same_file(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// ---- StreamWriter ----

StreamWriter::StreamWriter(int fd) : fd_(fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        mode_ = Mode::Direct;
    } else if (S_ISSOCK(st.st_mode)) {
        mode_ = Mode::Socket;
    } else {
        // A description of our own, so O_NONBLOCK is ours alone.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        Fd own(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (own && same_file(own.get(), fd)) {
            own_ = std::move(own);
            mode_ = Mode::Own;
        } else {
            mode_ = Mode::Polled;
        }
    }
}

long StreamWriter::put(std::string_view data) {
    for (;;) {
        ssize_t n = -1;
        switch (mode_) {
            case Mode::Off:
                errno = EBADF;
                return -1;
            case Mode::Socket:
                n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case Mode::Direct:
            case Mode::Own: {
                PipeSignalHeld held;
                n = ::write(mode_ == Mode::Own ? own_.get() : fd_, data.data(), data.size());
                held.raised = n < 0 && errno == EPIPE;
                break;
            }
            case Mode::Polled: {
                // Blocking descriptor shared with others: write only what a
                // pipe with room takes without waiting.
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
                    errno = (p.revents & (POLLERR | POLLHUP)) != 0 ? EPIPE : EAGAIN;
                    return -1;
                }
                PipeSignalHeld held;
                n = ::write(fd_, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
                held.raised = n < 0 && errno == EPIPE;
                break;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

StreamWriter::Outcome StreamWriter::finish_rest() {
    while (!rest_.empty()) {
        const long n = put(rest_);
        if (n > 0) {
            rest_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::Dropped;
        mode_ = Mode::Off;
        rest_.clear();
        return Outcome::Closed;
    }
    return Outcome::Written;
}

StreamWriter::Outcome StreamWriter::write_line(std::string_view line) {
    if (mode_ == Mode::Off) return Outcome::Closed;
    if (const Outcome o = finish_rest(); o != Outcome::Written) return o;
    const long n = put(line);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::Dropped;
        mode_ = Mode::Off;
        return Outcome::Closed;
    }
    // Begun: the rest goes first next time, whatever else waits.
    rest_.assign(line.substr(static_cast<std::size_t>(n)));
    return finish_rest() == Outcome::Closed ? Outcome::Closed : Outcome::Written;
}

// ---- RotatingFile ----

RotatingFile::RotatingFile(std::filesystem::path path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}

RotatingFile::~RotatingFile() = default;

Status RotatingFile::open() {
    fd_.reset();
    if (auto ec = create_private_directories(path_.parent_path()))
        return make_error("cannot create folder " + path_.parent_path().string() + ": " + ec.message());

    auto fd = open_regular(path_, 0);
    if (!fd) return fd.error();
    struct stat st {};
    ::fstat(fd->get(), &st);
    fd_ = std::move(*fd);
    size_ = static_cast<std::uint64_t>(st.st_size);
    if (size_ >= limit_) return start_new();
    return {};
}

Status RotatingFile::start_new() {
    fd_.reset();
    size_ = 0;
    // Deleted, not truncated: whoever still has the old file open keeps
    // whole lines, and only one file ever exists at the path.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return make_error("cannot delete full file: " + errno_text(errno));
    auto fd = open_regular(path_, O_TRUNC);
    if (!fd) return fd.error();
    fd_ = std::move(*fd);
    return {};
}

Status RotatingFile::write(std::string_view text) {
    if (!fd_) return make_error("file is not open");
    if (size_ > 0 && size_ + text.size() > limit_) {
        if (auto s = start_new(); !s) return s;
    }
    const bool ok = write_all(fd_.get(), text);
    const int err = errno;
    // What reached the file counts, whole or not.
    struct stat st {};
    size_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : size_ + text.size();
    if (!ok) return make_error(errno_text(err));
    return {};
}

Status RotatingFile::sync() {
    if (!fd_) return make_error("file is not open");
    if (::fdatasync(fd_.get()) != 0) return make_error(errno_text(errno));
    return {};
}

std::filesystem::path log_file_path(const Identity& identity) {
    return data_home() / identity.identifier / "logs" / (identity.product_name + ".log");
}

// ---- LogService ----

struct LogService::State {
    State(LoggingOptions o, int stdout_fd) : options(o), out(o.to_stdout ? stdout_fd : -1) {}

    void write(const Record& record) {
        if (static_cast<int>(record.level) > static_cast<int>(options.level)) return;
        const auto when =
            record.time == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : record.time;
        const std::string line = format_line(record, when) + "\n";

        // One lock for both outputs keeps every line whole and in the same
        // order in each. Nothing under it waits for a reader.
        std::lock_guard lock(m);
        if (options.to_stdout) write_stdout(line, when);
        write_file(line);
    }

    // Caller holds m.
    void write_stdout(const std::string& line, std::chrono::system_clock::time_point when) {
        if (dropped != 0) {
            const std::string notice =
                format_line(Record{"log", Level::Warn,
                                   std::to_string(dropped) + " log lines were not written to standard output: it "
                                                             "did not take them in time",
                                   when},
                            when) +
                "\n";
            switch (out.write_line(notice)) {
                case StreamWriter::Outcome::Written:
                    dropped = 0;
                    write_file(notice);
                    break;
                case StreamWriter::Outcome::Dropped:
                    ++dropped;
                    return;
                case StreamWriter::Outcome::Closed:
                    dropped = 0;
                    return;
            }
        }
        if (out.write_line(line) == StreamWriter::Outcome::Dropped) ++dropped;
    }

    // Caller holds m.
    void write_file(const std::string& line) {
        if (!file) return;
        if (auto s = file->write(line); !s) leave_file_out(s.error());
    }

    // Caller holds m (or nobody else can see the state yet).
    void leave_file_out(const Error& error) {
        const std::string path = file ? file->path().string() : std::string();
        file.reset();
        if (reported) return;
        reported = true;
        StreamWriter(STDERR_FILENO).write_line("log file " + path + " unavailable: " + error.message + "\n");
    }

    std::mutex m;
    const LoggingOptions options;
    StreamWriter out;
    std::uint64_t dropped = 0;  // lines standard output did not take
    std::optional<RotatingFile> file;
    bool reported = false;
};

LogService::LogService(std::shared_ptr<State> state) : state_(std::move(state)) {}

LogService::~LogService() { logging::clear_sink(); }

std::unique_ptr<LogService> LogService::start(const Identity& identity, const LoggingOptions& options) {
    return start_at(log_file_path(identity), options);
}

std::unique_ptr<LogService> LogService::start_at(const std::filesystem::path& file, const LoggingOptions& options,
                                                 int stdout_fd) {
    auto state = std::make_shared<State>(options, stdout_fd);
    if (options.to_file) {
        state->file.emplace(file, options.max_file_size);
        if (auto s = state->file->open(); !s) state->leave_file_out(s.error());
    }
    // The sink owns the state too: a thread still inside it when the service
    // goes away finishes its line safely.
    logging::set_sink([state](const Record& record) { state->write(record); });
    return std::unique_ptr<LogService>(new LogService(std::move(state)));
}

void LogService::flush() {
    std::lock_guard lock(state_->m);
    if (state_->file) {
        if (auto s = state_->file->sync(); !s) state_->leave_file_out(s.error());
    }
}

}  // namespace kiln::core
