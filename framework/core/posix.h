#pragma once
// Small POSIX helpers shared by the framework: one of each.
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kiln::core {

// Owns one file descriptor; closes it when done.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The text of an errno value ("No such file or directory").
std::string errno_text(int err);

// Writes all of data, going on after EINTR and short writes. False (errno
// set) on any other failure, EAGAIN included: nothing here waits for a
// descriptor to become writable.
bool write_all(int fd, std::string_view data);

// Appends to `out` what the descriptor holds from its position on, until the
// end or `limit` bytes (ask for one more than a cap to see a file past it),
// going on after EINTR and short reads. False (errno set) on a failure, with
// what was read before it kept in `out`.
bool read_all(int fd, std::string& out, std::size_t limit);
// The same from offset `at`, the descriptor's own position left as it is.
bool read_all_at(int fd, off_t at, std::string& out, std::size_t limit);

// SIGTERM, SIGINT and SIGHUP: exit requests without a code. Blocked in every
// thread of the program and read by the event loop; programs it starts get
// them back unblocked.
sigset_t quit_signals();

}  // namespace kiln::core
