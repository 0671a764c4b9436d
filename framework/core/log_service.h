#pragma once
// The logging service: level filter, standard output and one size-limited file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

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
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// "<data home>/<identifier>/logs/<product name>.log"
std::filesystem::path log_file_path(const Identity& identity);

// Installs the process-wide sink. Thread-safe. A file that cannot be opened or
// written is reported once on standard error and then left out; standard
// output goes on. One service at a time: destroying it clears the sink.
class LogService {
public:
    static std::unique_ptr<LogService> start(const Identity& identity, const LoggingOptions& options);
    static std::unique_ptr<LogService> start_at(const std::filesystem::path& file, const LoggingOptions& options);
    ~LogService();
    void flush();

    struct State;

private:
    explicit LogService(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace kiln::core
