#include "kiln/log.h"

#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/flood_gate.h"
#include "kiln/utf8.h"

namespace kiln {

namespace {

// Records logged before a sink exists (start-up) are held up to this many;
// beyond it the oldest go, so a missing sink cannot grow memory without end.
constexpr std::size_t kHeldLimit = 1000;
constexpr unsigned kFloodBurst = 10;
constexpr auto kFloodRefill = std::chrono::minutes(1);

struct Facade {
    std::mutex m;
    std::shared_ptr<const logging::Sink> sink;
    bool draining = false;  // held records are being handed to a new sink
    std::deque<Record> held;
    std::size_t dropped = 0;
    std::mutex install;  // one set_sink / clear_sink at a time
    // log_limited: one gate for all kinds, keyed by target and kind.
    core::FloodGate gate{kFloodBurst, kFloodRefill};
    std::map<std::string, std::pair<std::string, Level>, std::less<>> kinds;  // key -> target, level
    logging::BurstWatch burst_watch;
};

Facade& facade() {
    // Never destroyed: threads may still log while static objects are torn down.
    static Facade* f = new Facade;
    return *f;
}

void hold(Facade& f, Record record) {
    f.held.push_back(std::move(record));
    if (f.held.size() > kHeldLimit) {
        f.held.pop_front();
        ++f.dropped;
    }
}

// One record is one line to every reader: C0 and C1 controls, DEL and the
// Unicode line and paragraph separators are written as escapes, and so is
// each byte that is not part of well-formed UTF-8, so that no reader's own
// repair of bad bytes can turn them into a line break. Tab stays.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto hex_byte = [&](unsigned char u) {
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 0xf];
    };
    for (std::size_t at = 0; at < text.size();) {
        const utf8::Sequence seq = utf8::decode(text, at);
        if (!seq.code_point) {
            for (std::size_t k = 0; k < seq.length; ++k) hex_byte(static_cast<unsigned char>(text[at + k]));
        } else if (const char32_t cp = *seq.code_point; cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if ((cp < 0x20 && cp != '\t') || cp == 0x7f) {
            hex_byte(static_cast<unsigned char>(cp));
        } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
        } else {
            out.append(text, at, seq.length);
        }
        at += seq.length;
    }
}

}  // namespace

std::string_view level_word(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

std::string format_line(const Record& record, std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d][", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);

    std::string line;
    line.reserve(40 + record.target.size() + record.message.size());
    line += stamp;
    append_escaped(line, record.target);
    line += "][";
    line += level_word(record.level);
    line += "] ";
    append_escaped(line, record.message);
    return line;
}

void log(Level level, std::string_view target, std::string message) {
    Record record{std::string(target), level, std::move(message), std::chrono::system_clock::now()};
    Facade& f = facade();
    std::shared_ptr<const logging::Sink> sink;
    {
        std::lock_guard lock(f.m);
        if (!f.sink || f.draining) {
            hold(f, std::move(record));
            return;
        }
        sink = f.sink;
    }
    // Outside the lock: the sink writes files and may itself log.
    (*sink)(record);
}

void log_limited(Level level, std::string_view target, std::string_view kind, std::string message) {
    std::string key(target);
    key += '\x1f';
    key += kind;
    core::FloodGate::Verdict verdict;
    logging::BurstWatch watch;
    std::optional<core::FloodGate::Clock::time_point> ends;
    {
        Facade& f = facade();
        std::lock_guard lock(f.m);
        verdict = f.gate.admit(key, core::FloodGate::Clock::now());
        if (!f.kinds.count(key)) f.kinds.emplace(key, std::make_pair(std::string(target), level));
        if (verdict.first_held && f.burst_watch) {
            watch = f.burst_watch;
            ends = f.gate.burst_ends(key);
        }
    }
    if (!verdict.pass) {
        // Outside the lock: the watch may log, or post to a loop.
        if (watch && ends) watch(*ends);
        return;
    }
    if (verdict.suppressed != 0) log(level, target, std::to_string(verdict.suppressed) + " similar lines suppressed");
    log(level, target, std::move(message));
}

namespace logging {

namespace {

// Writes each count as its kind's summary line.
void write_counts(Facade& f, const std::map<std::string, std::uint64_t, std::less<>>& counts,
                  std::unique_lock<std::mutex>& lock) {
    std::vector<std::tuple<std::string, Level, std::uint64_t>> lines;
    for (const auto& [key, count] : counts) {
        const auto it = f.kinds.find(key);
        if (it != f.kinds.end()) lines.emplace_back(it->second.first, it->second.second, count);
    }
    lock.unlock();
    for (const auto& [target, level, count] : lines)
        log(level, target, std::to_string(count) + " similar lines suppressed");
}

}  // namespace

void report_suppressed() {
    Facade& f = facade();
    std::unique_lock lock(f.m);
    const auto counts = f.gate.take_suppressed();
    write_counts(f, counts, lock);
}

void set_burst_watch(BurstWatch watch) {
    Facade& f = facade();
    std::lock_guard lock(f.m);
    f.burst_watch = std::move(watch);
}

std::optional<std::chrono::steady_clock::time_point> report_ended_bursts(std::chrono::steady_clock::time_point now) {
    Facade& f = facade();
    std::unique_lock lock(f.m);
    const auto counts = f.gate.take_ended(now);
    const auto next = f.gate.next_burst_end();
    write_counts(f, counts, lock);
    return next;
}

void set_sink(Sink new_sink) {
    if (!new_sink) {
        clear_sink();
        return;
    }
    Facade& f = facade();
    std::lock_guard install(f.install);
    auto sink = std::make_shared<const Sink>(std::move(new_sink));

    std::unique_lock lock(f.m);
    f.sink = sink;
    f.draining = true;
    // Records logged while the batch is handed over join the queue, so the
    // sink sees everything in the order it was logged.
    while (!f.held.empty() || f.dropped != 0) {
        std::deque<Record> batch;
        batch.swap(f.held);
        const std::size_t dropped = std::exchange(f.dropped, 0);
        lock.unlock();
        if (dropped != 0) {
            const auto when = batch.empty() ? std::chrono::system_clock::now() : batch.front().time;
            (*sink)(Record{"log", Level::Warn,
                           std::to_string(dropped) + " earlier log records were dropped before logging started",
                           when});
        }
        for (const Record& record : batch) (*sink)(record);
        lock.lock();
    }
    f.draining = false;
}

void clear_sink() {
    Facade& f = facade();
    std::lock_guard install(f.install);
    std::lock_guard lock(f.m);
    f.sink.reset();
}

}  // namespace logging

}  // namespace kiln
