#pragma once
// The logging service: level filter, standard output and one size-limited file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/posix.h"
#include "kiln/app.h"
#include "kiln/log.h"
#include "kiln/result.h"

namespace kiln::core {

// One log file that never grows past its limit and keeps no older file:
// at open, a file already at or over the limit is started anew; before a write
// that would take a non-empty file past the limit, the file is started anew and
// the write goes into the new file.
class RotatingFile {
public:
    RotatingFile(std::filesystem::path path, std::uint64_t limit);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    Status open();                        // creates the folder if needed
    Status write(std::string_view text);  // one whole line, newline included
    Status sync();                        // to the disk, not only the kernel
    const std::filesystem::path& path() const { return path_; }

private:
    Status start_new();

    std::filesystem::path path_;
    std::uint64_t limit_;
    Fd fd_;
    std::uint64_t size_ = 0;
};

// A stream such as standard output, written without ever waiting for its
// reader: what it cannot take at once is not written. Lines stay whole: a
// line it took only part of is finished before anything else is written.
// Where it can, it writes through a non-blocking descriptor of its own, so
// the stream's shared description (a terminal the parent also uses) keeps
// its flags: a socket with send(MSG_DONTWAIT); a pipe, a terminal or another
// device reopened through /proc; a regular file directly, as files do not
// wait for a reader.
class StreamWriter {
public:
    enum class Outcome { Written, Dropped, Closed };

    explicit StreamWriter(int fd);
    // One whole line, newline included. Closed: the stream has failed for
    // good (its reader has gone) and is left alone from then on.
    Outcome write_line(std::string_view line);

private:
    enum class Mode { Off, Direct, Own, Socket, Polled };
    // One attempt: bytes written, or -1 with errno set.
    long put(std::string_view data);
    Outcome finish_rest();

    Mode mode_ = Mode::Off;
    int fd_ = -1;
    Fd own_;
    std::string rest_;  // the unwritten end of a line begun
};

// "<data home>/<identifier>/logs/<product name>.log"
std::filesystem::path log_file_path(const Identity& identity);

// Installs the process-wide sink. Thread-safe, and never waits on a reader:
// the file write is synchronous and one line long; standard output goes
// through a StreamWriter, and the lines it drops are counted and reported by
// one warning once it takes lines again (the file keeps them all). A file
// that cannot be opened or written is reported once on standard error and
// then left out; standard output goes on. One service at a time: destroying
// it clears the sink. start_at's `stdout_fd` is for tests.
class LogService {
public:
    static std::unique_ptr<LogService> start(const Identity& identity, const LoggingOptions& options);
    static std::unique_ptr<LogService> start_at(const std::filesystem::path& file, const LoggingOptions& options,
                                                int stdout_fd = 1);
    ~LogService();
    void flush();

    struct State;

private:
    explicit LogService(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace kiln::core
