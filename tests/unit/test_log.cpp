// The log facade, line format, the size-limited file and the logging service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/flood_gate.h"
#include "core/log_service.h"
#include "kiln/log.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using kiln::Level;
using test_support::ScopedEnv;
using test_support::TempDir;
using kiln::Record;

// Sends a standard stream's descriptor into a pipe, read on a thread so a
// writer never blocks, until text() restores the stream.
class Capture {
public:
    explicit Capture(int fd) : fd_(fd) {
        std::fflush(nullptr);
        int p[2];
        if (::pipe(p) != 0) throw std::runtime_error("pipe failed");
        // Room for everything a test writes: standard output never waits for
        // its reader, so a full pipe would lose lines.
        ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
        saved_ = ::dup(fd_);
        ::dup2(p[1], fd_);
        ::close(p[1]);
        reader_ = std::thread([this, in = p[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(in, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
            ::close(in);
        });
    }
    ~Capture() { restore(); }
    std::string text() {
        restore();
        return text_;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
        reader_.join();
    }
    int fd_;
    int saved_ = -1;
    std::string text_;
    std::thread reader_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
}

// Hands whatever earlier tests left held to a throwaway sink.
void drain_facade() {
    kiln::logging::set_sink([](const Record&) {});
    kiln::logging::clear_sink();
}

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// ---- line format ----

TEST(LogFormat, UtcZeroPaddedWithEachLevelWord) {
    // A zone fourteen hours ahead: local time would show another date.
    std::optional<ScopedEnv> tz(std::in_place, "TZ", "XYZ-14");
    ::tzset();
    const struct {
        Level level;
        system_clock::time_point when;
        const char* expected;
    } cases[] = {
        {Level::Error, utc(2025, 1, 2, 3, 4, 5), "[2025-01-02][03:04:05][app::mod][ERROR] hello"},
        {Level::Warn, utc(2025, 12, 31, 23, 59, 59, 999), "[2025-12-31][23:59:59][app::mod][WARN] hello"},
        {Level::Info, utc(1999, 9, 9, 0, 0, 0), "[1999-09-09][00:00:00][app::mod][INFO] hello"},
        {Level::Debug, utc(2024, 2, 29, 12, 30, 7), "[2024-02-29][12:30:07][app::mod][DEBUG] hello"},
        {Level::Trace, utc(2030, 6, 15, 9, 8, 1), "[2030-06-15][09:08:01][app::mod][TRACE] hello"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kiln::format_line(Record{"app::mod", c.level, "hello"}, c.when), c.expected);
    }
    tz.reset();
    ::tzset();
}

TEST(LogFormat, ControlCharactersCannotForgeLines) {
    const auto line = kiln::format_line(Record{"t\n", Level::Info, "a\nb\r\x01\x7f\tc ü"}, utc(2025, 1, 1, 0, 0, 0));
    EXPECT_EQ(line, "[2025-01-01][00:00:00][t\\n][INFO] a\\nb\\r\\x01\\x7f\tc ü");
}

TEST(LogFormat, LineSeparatorsAndBadBytesAreEscapedOtherTextIsKept) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        // C1 controls, NEL among them, and the Unicode line and paragraph separators.
        {"a\xC2\x85" "b", "a\\u0085b"},
        {"\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
        {"x\xE2\x80\xA8y\xE2\x80\xA9z", "x\\u2028y\\u2029z"},
        // Their neighbours are ordinary text.
        {"\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA", "\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA"},
        {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x93\x9D", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x93\x9D"},
        // Bytes that are not UTF-8 are escaped one by one, so no reader's
        // repair can make a separator of them: a lone continuation byte, NEL
        // without its lead, overlong forms of NEL and of U+2028, a separator
        // cut short, a surrogate, a lead byte that never begins anything.
        {"\x85", "\\x85"},
        {"\xC1\x85", "\\xc1\\x85"},
        {"\xE0\x82\x85", "\\xe0\\x82\\x85"},
        {"\xF0\x82\x80\xA8", "\\xf0\\x82\\x80\\xa8"},
        {"\xE2\x80" "A", "\\xe2\\x80A"},
        {"\xE2\x80", "\\xe2\\x80"},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"\xFF\xFE", "\\xff\\xfe"},
        // C0 and DEL as before; tab stays.
        {"\x1b[2J\x0b\x0c\x7f\t", "\\x1b[2J\\x0b\\x0c\\x7f\t"},
    };
    for (const auto& c : cases) {
        const auto line = kiln::format_line(Record{"t", Level::Info, c.in}, utc(2025, 1, 1, 0, 0, 0));
        EXPECT_EQ(line, std::string("[2025-01-01][00:00:00][t][INFO] ") + c.out) << c.in;
    }
    // The target too.
    EXPECT_EQ(kiln::format_line(Record{"t\xE2\x80\xA8\xC2", Level::Info, "m"}, utc(2025, 1, 1, 0, 0, 0)),
              "[2025-01-01][00:00:00][t\\u2028\\xc2][INFO] m");
}

// ---- the facade ----

TEST(LogFacade, HeldRecordsReachTheSinkFirstInOrder) {
    drain_facade();
    const auto before = system_clock::now();
    kiln::logging::info("early", "one");
    kiln::logging::warn("early", "two");
    kiln::logging::debug("early", "three");
    const auto after = system_clock::now();

    std::vector<Record> got;
    kiln::logging::set_sink([&](const Record& r) { got.push_back(r); });
    kiln::logging::error("late", "four");
    kiln::logging::clear_sink();
    kiln::logging::info("late", "held again");

    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].message, "one");
    EXPECT_EQ(got[1].message, "two");
    EXPECT_EQ(got[1].level, Level::Warn);
    EXPECT_EQ(got[2].message, "three");
    EXPECT_EQ(got[3].message, "four");
    EXPECT_EQ(got[3].target, "late");
    // Held records keep the time they were logged at.
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(got[i].time, before);
        EXPECT_LE(got[i].time, after);
    }

    got.clear();
    kiln::logging::set_sink([&](const Record& r) { got.push_back(r); });
    kiln::logging::clear_sink();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "held again");
}

TEST(LogFacade, HeldRecordsAreBoundedOldestDroppedWithANotice) {
    drain_facade();
    for (int i = 0; i < 1500; ++i) kiln::logging::info("t", "m" + std::to_string(i));
    std::vector<Record> got;
    kiln::logging::set_sink([&](const Record& r) { got.push_back(r); });
    kiln::logging::clear_sink();

    ASSERT_EQ(got.size(), 1001u);
    EXPECT_EQ(got[0].level, Level::Warn);
    EXPECT_NE(got[0].message.find("500"), std::string::npos) << got[0].message;
    EXPECT_EQ(got[1].message, "m500");
    EXPECT_EQ(got.back().message, "m1499");
}

TEST(LogFacade, SinkThatLogsSeesItsRecordAfterTheHeldOnes) {
    drain_facade();
    kiln::logging::info("t", "held 1");
    kiln::logging::info("t", "held 2");
    std::vector<std::string> got;
    bool logged = false;
    kiln::logging::set_sink([&](const Record& r) {
        got.push_back(r.message);
        if (!logged) {
            logged = true;
            kiln::logging::info("t", "from sink");
        }
    });
    kiln::logging::clear_sink();
    EXPECT_EQ(got, (std::vector<std::string>{"held 1", "held 2", "from sink"}));
}

// ---- the size-limited file ----

TEST(RotatingFile, AtOpenAFileAtOrOverTheLimitStartsAnew) {
    const struct {
        const char* name;
        std::optional<std::size_t> existing;
        bool kept;
    } cases[] = {
        {"no file", std::nullopt, false},
        {"below", 50, true},
        {"at", 100, false},
        {"over", 150, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "a" / "b" / "app.log";
        std::string old;
        if (c.existing) {
            fs::create_directories(path.parent_path());
            old = std::string(*c.existing - 1, 'o') + "\n";
            std::ofstream(path, std::ios::binary) << old;
        }
        kiln::core::RotatingFile file(path, 100);
        ASSERT_TRUE(file.open().ok());
        EXPECT_EQ(read_file(path), c.kept ? old : "");  // before any write
        ASSERT_TRUE(file.write("new\n").ok());
        EXPECT_EQ(read_file(path), (c.kept ? old : "") + "new\n");
        EXPECT_EQ(entries(path.parent_path()), std::vector<fs::path>{"app.log"});
    }
}

TEST(RotatingFile, WhileRunningTheFileNeverPassesTheLimitUnlessOneLineDoes) {
    const struct {
        const char* name;
        std::uint64_t limit;
        std::vector<std::string> writes;
        std::string expected;
    } cases[] = {
        {"exact fill stays", 10, {"1234\n", "1234\n"}, "1234\n1234\n"},
        {"one byte over starts anew", 10, {"12345\n", "1234\n"}, "1234\n"},
        {"huge line into an empty file", 10, {"0123456789abcdef\n"}, "0123456789abcdef\n"},
        {"huge line after content", 10, {"ab\n", "0123456789abcdef\n"}, "0123456789abcdef\n"},
        {"next line after a huge one", 10, {"0123456789abcdef\n", "ab\n"}, "ab\n"},
        {"several rounds", 8, {"aaaa\n", "bbb\n", "cc\n", "d\n", "e\n"}, "d\ne\n"},
        {"limit zero keeps only the last line", 0, {"a\n", "b\n"}, "b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "app.log";
        kiln::core::RotatingFile file(path, c.limit);
        ASSERT_TRUE(file.open().ok());
        for (const auto& w : c.writes) ASSERT_TRUE(file.write(w).ok());
        EXPECT_EQ(read_file(path), c.expected);
        EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"app.log"});
    }
}

TEST(RotatingFile, UnusablePathIsAnErrorNotACrash) {
    TempDir dir;
    fs::create_directory(dir.path() / "is-a-dir");
    std::ofstream(dir.path() / "plain") << "x";
    for (const auto& path : {dir.path() / "is-a-dir", dir.path() / "plain" / "app.log"}) {
        SCOPED_TRACE(path);
        kiln::core::RotatingFile file(path, 100);
        EXPECT_FALSE(file.open().ok());
        EXPECT_FALSE(file.write("x\n").ok());
    }
}

// ---- the logging service ----

TEST(LogService, FilePathFollowsTheDataHome) {
    kiln::Identity id;
    id.product_name = "Example";
    id.identifier = "org.example.app";
    {
        ScopedEnv data("XDG_DATA_HOME", "/xdg/data");
        EXPECT_EQ(kiln::core::log_file_path(id), fs::path("/xdg/data/org.example.app/logs/Example.log"));
    }
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(kiln::core::log_file_path(id), fs::path("/home/someone/.local/share/org.example.app/logs/Example.log"));
}

TEST(LogService, ConcurrentWritersGetWholeLinesInBothOutputsFiltered) {
    drain_facade();
    TempDir dir;
    const auto path = dir.path() / "logs" / "app.log";
    constexpr int kThreads = 8;
    constexpr int kEach = 250;
    const std::string pad(200, 'x');

    Capture out(STDOUT_FILENO);
    {
        auto service = kiln::core::LogService::start_at(path, {Level::Info, 10 << 20, true, true});
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &pad] {
                for (int i = 0; i < kEach; ++i) {
                    kiln::logging::info("t", "w" + std::to_string(t) + "-" + std::to_string(i) + "-" + pad);
                    if (i % 50 == 0) kiln::logging::debug("t", "filtered out");
                }
            });
        }
        for (auto& th : threads) th.join();
        kiln::logging::warn("t", "warn passes");
        service->flush();
    }
    const auto stdout_lines = lines_of(out.text());
    const auto file_lines = lines_of(read_file(path));

    const std::regex shape(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[t\]\[INFO\] w(\d+)-(\d+)-x{200})");
    std::map<int, int> next;
    for (std::size_t i = 0; i + 1 < file_lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(file_lines[i], m, shape)) << file_lines[i];
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each writer's lines in its own order
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
    ASSERT_EQ(file_lines.size(), static_cast<std::size_t>(kThreads * kEach + 1));
    EXPECT_NE(file_lines.back().find("[t][WARN] warn passes"), std::string::npos);
    // Standard output carries the same lines in the same order.
    EXPECT_EQ(stdout_lines, file_lines);
}

TEST(LogService, UnusableFileIsReportedOnceAndStandardOutputGoesOn) {
    TempDir dir;
    fs::create_directory(dir.path() / "is-a-dir");
    std::ofstream(dir.path() / "plain") << "x";
    const fs::path cases[] = {dir.path() / "is-a-dir", dir.path() / "plain" / "logs" / "app.log"};
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        drain_facade();
        Capture out(STDOUT_FILENO);
        Capture err(STDERR_FILENO);
        {
            auto service = kiln::core::LogService::start_at(path, {});
            for (int i = 0; i < 3; ++i) kiln::logging::info("t", "line " + std::to_string(i));
            service->flush();
        }
        const auto err_lines = lines_of(err.text());
        ASSERT_EQ(err_lines.size(), 1u);
        EXPECT_EQ(err_lines[0].rfind("log file " + path.string() + " unavailable: ", 0), 0u) << err_lines[0];
        EXPECT_EQ(lines_of(out.text()).size(), 3u);
    }
}

TEST(LogService, WriteFailureWhileRunningLeavesTheFileOut) {
    drain_facade();
    TempDir dir;
    const auto path = dir.path() / "app.log";
    // A file size cap makes the write fail the way a full disk does.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    Capture out(STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    {
        auto service = kiln::core::LogService::start_at(path, {Level::Info, 1 << 20, true, true});
        rlimit small = old;
        small.rlim_cur = 1000;
        ::setrlimit(RLIMIT_FSIZE, &small);
        for (int i = 0; i < 20; ++i) kiln::logging::info("t", std::string(80, 'a' + i));
        ::setrlimit(RLIMIT_FSIZE, &old);
        kiln::logging::info("t", "after");
    }
    const auto err_lines = lines_of(err.text());
    ::signal(SIGXFSZ, old_handler);

    ASSERT_EQ(err_lines.size(), 1u);
    EXPECT_EQ(err_lines[0].rfind("log file " + path.string() + " unavailable: ", 0), 0u) << err_lines[0];
    EXPECT_EQ(lines_of(out.text()).size(), 21u);
    // Once left out, the file gets nothing more even when writing would work.
    EXPECT_LE(fs::file_size(path), 1000u);
    EXPECT_EQ(read_file(path).find("after"), std::string::npos);
}

// A pipe for standard output that the test reads when it likes. Its ends
// are used through descriptions of their own where they must not block.
class StalledPipe {
public:
    explicit StalledPipe(int size = 0) {
        if (::pipe2(p_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (size > 0) ::fcntl(p_[1], F_SETPIPE_SZ, size);
    }
    ~StalledPipe() {
        ::close(p_[0]);
        ::close(p_[1]);
    }
    int write_end() const { return p_[1]; }
    void fill() {
        const int own = own_end(p_[1], O_WRONLY);
        const std::string block(4096, 'x');
        while (::write(own, block.data(), block.size()) > 0) {
        }
        ::close(own);
    }
    std::string drain() {
        const int own = own_end(p_[0], O_RDONLY);
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = ::read(own, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        ::close(own);
        return out;
    }

private:
    static int own_end(int fd, int flags) {
        return ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    }
    int p_[2];
};

std::string without_filler(const std::string& text) {
    const auto start = text.find_first_not_of('x');
    return start == std::string::npos ? std::string() : text.substr(start);
}

// Keeps "[target][LEVEL] message" of each line: the time stamps vary.
std::vector<std::string> bodies(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(text)) out.push_back(line.size() > 22 ? line.substr(22) : line);
    return out;
}

TEST(LogService, StandardOutputThatTakesNothingNeverHoldsTheCallerUp) {
    drain_facade();
    TempDir dir;
    const auto path = dir.path() / "app.log";
    StalledPipe out;
    out.fill();
    {
        auto service = kiln::core::LogService::start_at(path, {Level::Info, 1 << 20, true, true}, out.write_end());
        for (int i = 0; i < 5; ++i) kiln::logging::info("t", "line " + std::to_string(i));
        // Nothing went out, and nobody waited.
        EXPECT_EQ(without_filler(out.drain()), "");
        kiln::logging::info("t", "after");
        service->flush();
    }
    const std::string notice = "[log][WARN] 5 log lines were not written to standard output: it did not take them in time";
    // Standard output: one notice for what it missed, then on as before.
    EXPECT_EQ(bodies(out.drain()), (std::vector<std::string>{notice, "[t][INFO] after"}));
    // The file has every line, and the notice in its place.
    EXPECT_EQ(bodies(read_file(path)),
              (std::vector<std::string>{"[t][INFO] line 0", "[t][INFO] line 1", "[t][INFO] line 2",
                                        "[t][INFO] line 3", "[t][INFO] line 4", notice, "[t][INFO] after"}));
}

TEST(LogService, ALineStandardOutputTakesInPartsStaysWhole) {
    drain_facade();
    TempDir dir;
    StalledPipe out(4096);  // one page: a long line goes in parts
    const std::string long_text(10000, 'y');
    {
        auto service = kiln::core::LogService::start_at(dir.path() / "app.log", {Level::Info, 1 << 20, true, true},
                                                        out.write_end());
        kiln::logging::info("t", long_text);
        kiln::logging::info("t", "dropped while the long line is under way");
        std::string seen = out.drain();
        kiln::logging::info("t", "dropped too");
        seen += out.drain();
        kiln::logging::info("t", "written");
        seen += out.drain();
        EXPECT_EQ(bodies(seen),
                  (std::vector<std::string>{
                      "[t][INFO] " + long_text,
                      "[log][WARN] 2 log lines were not written to standard output: it did not take them in time",
                      "[t][INFO] written"}));
    }
}

TEST(LogLimit, EachKindGetsABurstThenOneLinePerRefill) {
    using Clock = kiln::core::FloodGate::Clock;
    kiln::core::FloodGate gate(3, minutes(1));
    const Clock::time_point t0 = Clock::time_point{} + hours(1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate.admit("a", t0).pass) << i;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(gate.admit("a", t0 + seconds(i)).pass) << i;
    // Another kind has a burst of its own.
    EXPECT_TRUE(gate.admit("b", t0).pass);
    // One refill later one line passes, carrying the count held back before it.
    auto v = gate.admit("a", t0 + minutes(1));
    EXPECT_TRUE(v.pass);
    EXPECT_EQ(v.suppressed, 3u);
    EXPECT_FALSE(gate.admit("a", t0 + minutes(1)).pass);
    EXPECT_EQ(gate.take_suppressed(), (std::map<std::string, std::uint64_t, std::less<>>{{"a", 1}}));
    EXPECT_TRUE(gate.take_suppressed().empty());
    // A long quiet earns the burst back, no more.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate.admit("a", t0 + hours(5)).pass) << i;
    EXPECT_FALSE(gate.admit("a", t0 + hours(5)).pass);
}

TEST(LogLimit, ABurstEndsWhenItsGateWouldLetALineThroughAgain) {
    using Clock = kiln::core::FloodGate::Clock;
    using Counts = std::map<std::string, std::uint64_t, std::less<>>;
    kiln::core::FloodGate gate(2, minutes(1));
    const Clock::time_point t0 = Clock::time_point{} + hours(1);
    EXPECT_FALSE(gate.next_burst_end());
    gate.admit("a", t0);
    gate.admit("a", t0);
    // Nothing held back: nothing to report, ever.
    EXPECT_FALSE(gate.burst_ends("a"));
    EXPECT_TRUE(gate.take_ended(t0 + hours(1)).empty());

    // The first line held back says so, the others do not.
    auto v = gate.admit("a", t0 + seconds(15));
    EXPECT_FALSE(v.pass);
    EXPECT_TRUE(v.first_held);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(gate.admit("a", t0 + seconds(16 + i)).first_held) << i;
    // Its burst ends a refill after the gate ran dry, however long it goes on.
    EXPECT_EQ(gate.burst_ends("a"), t0 + minutes(1));
    EXPECT_FALSE(gate.admit("a", t0 + seconds(50)).pass);
    EXPECT_EQ(gate.burst_ends("a"), t0 + minutes(1));

    // Another kind, half a minute later.
    gate.admit("b", t0 + seconds(30));
    gate.admit("b", t0 + seconds(30));
    EXPECT_TRUE(gate.admit("b", t0 + seconds(30)).first_held);
    EXPECT_EQ(gate.next_burst_end(), t0 + minutes(1));

    EXPECT_TRUE(gate.take_ended(t0 + minutes(1) - milliseconds(1)).empty());
    EXPECT_EQ(gate.take_ended(t0 + minutes(1)), (Counts{{"a", 7}}));
    EXPECT_EQ(gate.next_burst_end(), t0 + seconds(90));
    // The summary took no line's place: the next line of the kind passes,
    // with nothing left to carry.
    v = gate.admit("a", t0 + minutes(1));
    EXPECT_TRUE(v.pass);
    EXPECT_EQ(v.suppressed, 0u);
    // Held back again: a new burst, that ends a refill on.
    EXPECT_TRUE(gate.admit("a", t0 + minutes(1)).first_held);
    EXPECT_EQ(gate.burst_ends("a"), t0 + minutes(2));
    EXPECT_EQ(gate.take_ended(t0 + minutes(5)), (Counts{{"a", 1}, {"b", 1}}));
    EXPECT_FALSE(gate.next_burst_end());

    // A line that passes carries the count itself: no burst left to end.
    kiln::core::FloodGate one(1, minutes(1));
    one.admit("c", t0);
    one.admit("c", t0 + seconds(1));
    EXPECT_EQ(one.admit("c", t0 + minutes(1)).suppressed, 1u);
    EXPECT_FALSE(one.burst_ends("c"));
}

TEST(LogLimit, AFloodsCountIsWrittenWhenItsBurstEndsWithoutAnotherLine) {
    drain_facade();
    std::vector<std::string> got;
    std::vector<steady_clock::time_point> watched;
    kiln::logging::set_sink([&](const Record& r) { got.push_back(r.target + " " + r.message); });
    kiln::logging::set_burst_watch([&](steady_clock::time_point ends) { watched.push_back(ends); });
    // Neither outlives the test, whatever fails.
    struct Uninstall {
        ~Uninstall() {
            kiln::logging::set_burst_watch(nullptr);
            kiln::logging::report_suppressed();
            kiln::logging::clear_sink();
        }
    } uninstall;
    const auto before = steady_clock::now();
    for (int i = 0; i < 500; ++i) kiln::log_limited(Level::Info, "burst", "refused thing", "refused " + std::to_string(i));
    const auto after = steady_clock::now();
    // Told once, for the end of the burst: a minute after it ran dry.
    ASSERT_EQ(watched.size(), 1u);
    EXPECT_GE(watched[0], before + minutes(1));
    EXPECT_LE(watched[0], after + minutes(1));
    EXPECT_EQ(kiln::logging::report_ended_bursts(watched[0] - milliseconds(1)), watched[0]);
    EXPECT_EQ(got.size(), 10u);
    EXPECT_EQ(kiln::logging::report_ended_bursts(watched[0]), std::nullopt);
    EXPECT_EQ(got.back(), "burst 490 similar lines suppressed");
    // Written once: nothing is left for the quit.
    kiln::logging::report_suppressed();
    EXPECT_EQ(got.size(), 11u);
}

TEST(LogLimit, AFloodOfOneKindBecomesASummaryLine) {
    drain_facade();
    std::vector<std::string> got;
    kiln::logging::set_sink([&](const Record& r) { got.push_back(r.target + " " + std::string(kiln::level_word(r.level)) + " " + r.message); });
    for (int i = 0; i < 3000; ++i)
        kiln::log_limited(Level::Warn, "page", "refused call", "refused call " + std::to_string(i));
    kiln::log_limited(Level::Warn, "page", "refused link", "refused link");
    kiln::logging::report_suppressed();
    kiln::logging::clear_sink();
    std::vector<std::string> want;
    for (int i = 0; i < 10; ++i) want.push_back("page WARN refused call " + std::to_string(i));
    want.push_back("page WARN refused link");
    want.push_back("page WARN 2990 similar lines suppressed");
    EXPECT_EQ(got, want);
}

}  // namespace
