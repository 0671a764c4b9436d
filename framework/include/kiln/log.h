#pragma once
// The process-wide log facade. Records go to the logging service once it has
// started; earlier records are held (bounded) and written when it starts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiln {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_word(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
    std::string target;
    Level level = Level::Info;
    std::string message;
    // When log() was called; records held before the service starts keep it.
    // Left at the epoch, the sink uses the time it receives the record.
    std::chrono::system_clock::time_point time{};
};

// "[2025-01-31][14:03:07][target][INFO] message" in UTC, without a newline.
// Control characters (C0, DEL and C1), U+2028 and U+2029 in the target and
// message are written as escapes (\n, \r, \xNN, \uNNNN), and so is each byte
// that is not well-formed UTF-8 (\xNN), so that one record is always one line.
std::string format_line(const Record& record, std::chrono::system_clock::time_point when);

void log(Level level, std::string_view target, std::string message);

// For lines that something outside the program can cause at will (a page's
// refused calls and links): of each kind (per target), the first ten go
// through, then one a minute. The ones held back in between are counted and
// reported as "N similar lines suppressed" just before the next line of that
// kind that goes through, or when the burst has ended without one (the
// kind's gate would let a line through again: see set_burst_watch), or by
// report_suppressed(). So a flood cannot push the rest of the log out of its
// size-limited file, and no count is lost.
void log_limited(Level level, std::string_view target, std::string_view kind, std::string message);

namespace logging {
inline void error(std::string_view target, std::string m) { log(Level::Error, target, std::move(m)); }
inline void warn(std::string_view target, std::string m) { log(Level::Warn, target, std::move(m)); }
inline void info(std::string_view target, std::string m) { log(Level::Info, target, std::move(m)); }
inline void debug(std::string_view target, std::string m) { log(Level::Debug, target, std::move(m)); }

// Where records go. Installed by the logging service; tests install their own.
// Called without the facade's lock held, possibly from several threads at once.
using Sink = std::function<void(const Record&)>;
// Held records go to the new sink first, in order (with a warning first when
// some had to be dropped). An empty sink: records are held again.
void set_sink(Sink sink);
void clear_sink();
// Reports what log_limited has held back so far (at exit, for instance).
void report_suppressed();
// Told once per burst, when log_limited first holds back a line of a kind,
// when that burst will have ended: the time to call report_ended_bursts.
// Called on the thread that logged, without the facade's lock held.
using BurstWatch = std::function<void(std::chrono::steady_clock::time_point ends)>;
void set_burst_watch(BurstWatch watch);
// Reports the counts of the kinds whose bursts have ended by `now`; returns
// when the next of the others ends, if any still holds lines back.
std::optional<std::chrono::steady_clock::time_point> report_ended_bursts(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
}  // namespace logging

}  // namespace kiln
