#include "core/log_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "core/paths.h"

namespace kiln::core {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes everything, or gives up on a closed or stuck stream. SIGPIPE is held
// back on this thread so a closed pipe on standard output ends nothing.
bool write_stream(int fd, std::string_view data) {
    sigset_t pipe_only;
    sigset_t previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool pipe_was_pending = sigismember(&pending, SIGPIPE) == 1;

    bool ok = true;
    bool raised_pipe = false;
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking terminal or pipe: wait a little, never forever.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) > 0) continue;
        }
        if (n < 0 && errno == EPIPE) raised_pipe = true;
        ok = false;
        break;
    }

    if (raised_pipe && !pipe_was_pending) {
        const timespec zero{};
        sigtimedwait(&pipe_only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

// Opens for appending without blocking on a FIFO planted at the path, then
// makes sure it is a plain file.
Result<int> open_regular(const std::filesystem::path& path, int extra_flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | extra_flags, 0644);
    if (fd < 0) return make_error(errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return make_error("not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

// ---- RotatingFile ----

RotatingFile::RotatingFile(std::filesystem::path path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}

RotatingFile::~RotatingFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status RotatingFile::open() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (auto ec = create_private_directories(path_.parent_path()))
        return make_error("cannot create folder " + path_.parent_path().string() + ": " + ec.message());

    auto fd = open_regular(path_, 0);
    if (!fd) return fd.error();
    struct stat st {};
    ::fstat(*fd, &st);
    fd_ = *fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    if (size_ >= limit_) return start_new();
    return {};
}

Status RotatingFile::start_new() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    size_ = 0;
    // Deleted, not truncated: whoever still has the old file open keeps
    // whole lines, and only one file ever exists at the path.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return make_error("cannot delete full file: " + errno_text(errno));
    auto fd = open_regular(path_, O_TRUNC);
    if (!fd) return fd.error();
    fd_ = *fd;
    return {};
}

Status RotatingFile::write(std::string_view text) {
    if (fd_ < 0) return make_error("file is not open");
    if (size_ > 0 && size_ + text.size() > limit_) {
        if (auto s = start_new(); !s) return s;
    }
    while (!text.empty()) {
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return make_error(n < 0 ? errno_text(errno) : "nothing written");
        size_ += static_cast<std::uint64_t>(n);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status RotatingFile::sync() {
    if (fd_ < 0) return make_error("file is not open");
    if (::fdatasync(fd_) != 0) return make_error(errno_text(errno));
    return {};
}

std::filesystem::path log_file_path(const Identity& identity) {
    return data_home() / identity.identifier / "logs" / (identity.product_name + ".log");
}

// ---- LogService ----

struct LogService::State {
    explicit State(LoggingOptions o) : options(o) {}

    void write(const Record& record) {
        if (static_cast<int>(record.level) > static_cast<int>(options.level)) return;
        const auto when =
            record.time == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : record.time;
        const std::string line = format_line(record, when) + "\n";

        // One lock for both outputs keeps every line whole and in the same
        // order in each.
        std::lock_guard lock(m);
        if (options.to_stdout && stdout_ok) stdout_ok = write_stream(STDOUT_FILENO, line);
        if (file) {
            if (auto s = file->write(line); !s) leave_file_out(s.error());
        }
    }

    // Caller holds m (or nobody else can see the state yet).
    void leave_file_out(const Error& error) {
        const std::string path = file ? file->path().string() : std::string();
        file.reset();
        if (reported) return;
        reported = true;
        write_stream(STDERR_FILENO, "log file " + path + " unavailable: " + error.message + "\n");
    }

    std::mutex m;
    const LoggingOptions options;
    std::optional<RotatingFile> file;
    bool stdout_ok = true;
    bool reported = false;
};

LogService::LogService(std::shared_ptr<State> state) : state_(std::move(state)) {}

LogService::~LogService() { logging::clear_sink(); }

std::unique_ptr<LogService> LogService::start(const Identity& identity, const LoggingOptions& options) {
    return start_at(log_file_path(identity), options);
}

std::unique_ptr<LogService> LogService::start_at(const std::filesystem::path& file, const LoggingOptions& options) {
    auto state = std::make_shared<State>(options);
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
