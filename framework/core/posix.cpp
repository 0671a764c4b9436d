#include "core/posix.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace kiln::core {

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        return false;
    }
    return true;
}

namespace {
// One loop for both: `at` negative reads from the descriptor's position.
bool read_into(int fd, off_t at, std::string& out, std::size_t limit) {
    char buf[16384];
    std::size_t got = 0;
    while (got < limit) {
        const std::size_t want = std::min(sizeof buf, limit - got);
        const ssize_t n = at < 0 ? ::read(fd, buf, want) : ::pread(fd, buf, want, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

bool read_all(int fd, std::string& out, std::size_t limit) { return read_into(fd, -1, out, limit); }

bool read_all_at(int fd, off_t at, std::string& out, std::size_t limit) {
    if (at < 0) {
        errno = EINVAL;
        return false;
    }
    return read_into(fd, at, out, limit);
}

sigset_t quit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace kiln::core
