// One instance per user: the first launch becomes the instance, later ones
// hand over their arguments and working directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/single_instance.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiln::core::SingleInstance;
using Role = SingleInstance::Role;
using test_support::ScopedEnv;
using test_support::TempDir;

using Launch = SingleInstance::Launch;

// Collects delivered launches; waits with a generous limit so a fault fails
// the test instead of hanging it.
class Inbox {
public:
    SingleInstance::LaunchCallback callback() {
        return [this](Launch launch) {
            std::lock_guard lock(m_);
            launches_.push_back(std::move(launch));
            cv_.notify_all();
        };
    }
    std::vector<Launch> wait_for(std::size_t count) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 30s, [&] { return launches_.size() >= count; });
        return launches_;
    }
    std::vector<Launch> now() {
        std::lock_guard lock(m_);
        return launches_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Launch> launches_;
};

std::unique_ptr<SingleInstance> primary_in(const fs::path& folder) {
    auto r = SingleInstance::acquire_in(folder, {"app"}, "/");
    if (!r) ADD_FAILURE() << r.error().message;
    if (!r || r->role != Role::Primary) return nullptr;
    return std::move(r->instance);
}

Role launch(const fs::path& folder, const Launch& what) {
    auto r = SingleInstance::acquire_in(folder, what);
    EXPECT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(!r || r->role == Role::Primary || r->instance == nullptr);
    return r ? r->role : Role::Primary;
}

Role launch(const fs::path& folder, std::vector<std::string> args, const std::string& cwd) {
    return launch(folder, Launch{std::move(args), cwd, {}, {}});
}

int connect_raw(const fs::path& socket_path) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket_path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 30000) == 1;
}

// A first instance in a child process that listens and never answers
// anything itself; came_up once it listens.
struct Child {
    pid_t pid;
    bool came_up;
};
Child start_listening_instance(const std::filesystem::path& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return {-1, false};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        auto r = SingleInstance::acquire_in(folder, {"app"}, "/");
        if (!r || r->role != Role::Primary) ::_exit(3);
        r->instance->listen([](Launch) {});
        [[maybe_unused]] auto n = ::write(ready[1], "1", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool came_up = pid > 0 && wait_readable(ready[0]) && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    return {pid, came_up};
}

TEST(SingleInstance, SecondLaunchHandsArgsAndCwdToTheFirst) {
    TempDir tmp;
    const auto folder = tmp.path() / "run" / "org.example.app";
    auto primary = primary_in(folder);
    ASSERT_TRUE(primary);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    Inbox inbox;
    primary->listen(inbox.callback());
    const std::vector<std::string> args = {"app", "--flag", "a file with spaces", "ünï", "", std::string(5000, 'x')};
    EXPECT_EQ(launch(folder, args, "/some/where"), Role::Secondary);
    EXPECT_EQ(launch(folder, {"app", "second"}, "/"), Role::Secondary);

    const auto got = inbox.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].args, args);
    EXPECT_EQ(got[0].cwd, "/some/where");
    EXPECT_EQ(got[1].args, (std::vector<std::string>{"app", "second"}));

    // Once the first instance ends, the next launch takes over.
    primary.reset();
    EXPECT_FALSE(fs::exists(folder / "socket"));
    EXPECT_TRUE(primary_in(folder));
}

TEST(SingleInstance, LaunchWaitsForAFirstInstanceStillStarting) {
    TempDir tmp;
    const auto folder = tmp.path() / "inst";
    auto primary = primary_in(folder);
    ASSERT_TRUE(primary);
    auto second = std::async(std::launch::async, [&] { return launch(folder, {"app", "early"}, "/tmp"); });
    // The listener comes up only after the second launch has connected.
    std::this_thread::sleep_for(200ms);
    Inbox inbox;
    primary->listen(inbox.callback());
    EXPECT_EQ(second.get(), Role::Secondary);
    const auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"app", "early"}));
}

TEST(SingleInstance, TwentySimultaneousLaunchesMakeOneInstance) {
    TempDir tmp;
    const auto folder = tmp.path() / "inst";
    constexpr int kLaunches = 20;
    int go[2];
    int report[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);

    std::vector<pid_t> children;
    for (int i = 0; i < kLaunches; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            ::close(report[0]);
            char c;
            [[maybe_unused]] auto n = ::read(go[0], &c, 1);  // all start together
            auto r = SingleInstance::acquire_in(folder, {"app", std::to_string(i)}, "/cwd/" + std::to_string(i));
            if (!r) ::_exit(3);
            if (r->role == Role::Secondary) ::_exit(20);
            Inbox inbox;
            r->instance->listen(inbox.callback());
            const auto got = inbox.wait_for(kLaunches - 1);
            std::string lines = "primary " + std::to_string(i) + "\n";
            for (const auto& l : got)
                lines += (l.args.size() == 2 ? l.args[1] : "?") + " " + l.cwd + "\n";
            n = ::write(report[1], lines.data(), lines.size());
            ::_exit(got.size() == kLaunches - 1 ? 10 : 4);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(report[1]);
    ::close(go[1]);

    int primaries = 0;
    int secondaries = 0;
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 10 || code == 20) << "child exited with " << code;
        primaries += code == 10;
        secondaries += code == 20;
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(secondaries, kLaunches - 1);

    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    std::istringstream in(text);
    std::string word;
    int primary_index = -1;
    in >> word >> primary_index;
    ASSERT_EQ(word, "primary");
    std::set<int> delivered;
    for (std::string index, cwd; in >> index >> cwd;) {
        EXPECT_EQ(cwd, "/cwd/" + index);
        delivered.insert(std::stoi(index));
    }
    std::set<int> expected;
    for (int i = 0; i < kLaunches; ++i)
        if (i != primary_index) expected.insert(i);
    EXPECT_EQ(delivered, expected);
}

TEST(SingleInstance, KilledFirstInstanceLeavesNothingInTheWay) {
    TempDir tmp;
    const auto folder = tmp.path() / "inst";
    const auto [pid, came_up] = start_listening_instance(folder);
    ASSERT_GE(pid, 0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(came_up);
    ASSERT_TRUE(fs::exists(folder / "socket"));  // left behind

    auto primary = primary_in(folder);
    ASSERT_TRUE(primary);
    Inbox inbox;
    primary->listen(inbox.callback());
    EXPECT_EQ(launch(folder, {"app", "after"}, "/"), Role::Secondary);
    EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

TEST(SingleInstance, ProgramThatReExecutesItselfHoldsNothing) {
    // A restart replaces the program without running any destructor; the
    // new program must be able to become the instance.
    TempDir tmp;
    const auto folder = tmp.path() / "inst";
    int status_pipe[2];
    ASSERT_EQ(::pipe2(status_pipe, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto r = SingleInstance::acquire_in(folder, {"app"}, "/");
        if (!r || r->role != Role::Primary) ::_exit(3);
        r->instance->listen([](Launch) {});
        [[maybe_unused]] auto n = ::write(status_pipe[1], "1", 1);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(4);
    }
    ::close(status_pipe[1]);
    // "1" once it is the instance, then end-of-file once exec closed the pipe.
    std::string seen;
    char c;
    while (wait_readable(status_pipe[0]) && ::read(status_pipe[0], &c, 1) == 1) seen += c;
    ::close(status_pipe[0]);

    auto r = SingleInstance::acquire_in(folder, {"app"}, "/");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(seen, "1");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->role, Role::Primary);
}

TEST(SingleInstance, UnsafeFolderIsRefused) {
    TempDir tmp;
    const auto real = tmp.path() / "real";
    fs::create_directory(real);
    fs::permissions(real, fs::perms::owner_all, fs::perm_options::replace);

    const auto open_mode = tmp.path() / "open";
    fs::create_directory(open_mode);
    fs::permissions(open_mode, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    const auto group_writable = tmp.path() / "group";
    fs::create_directory(group_writable);
    fs::permissions(group_writable, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
    const auto link = tmp.path() / "link";
    fs::create_directory_symlink(real, link);
    const auto file = tmp.path() / "file";
    std::ofstream(file) << "x";

    std::vector<std::pair<std::string, fs::path>> cases = {
        {"mode 0755", open_mode},
        {"mode 0770", group_writable},
        {"symbolic link", link},
        {"regular file", file},
        {"under a regular file", file / "inst"},
    };
    if (::geteuid() == 0) {
        const auto foreign = tmp.path() / "foreign";
        fs::create_directory(foreign);
        fs::permissions(foreign, fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.emplace_back("another user's", foreign);
    }
    for (const auto& [name, folder] : cases) {
        SCOPED_TRACE(name);
        auto r = SingleInstance::acquire_in(folder, {"app"}, "/");
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message.find(folder.string()), std::string::npos) << r.error().message;
    }
    // Nothing was created through the link.
    EXPECT_TRUE(fs::is_empty(real));
}

TEST(SingleInstance, SocketPathPastTheLimitIsAClearError) {
    TempDir tmp;
    auto r = SingleInstance::acquire_in(tmp.path() / std::string(110, 'a'), {"app"}, "/");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("too long"), std::string::npos) << r.error().message;
}

TEST(SingleInstance, StuckOrHostileClientsDoNotBlockLaterLaunches) {
    TempDir tmp;
    const auto folder = tmp.path() / "inst";
    auto primary = primary_in(folder);
    ASSERT_TRUE(primary);
    Inbox inbox;
    primary->listen(inbox.callback());

    std::vector<int> hostile;
    hostile.push_back(connect_raw(folder / "socket"));  // says nothing
    const int garbage = connect_raw(folder / "socket");
    hostile.push_back(garbage);
    ASSERT_EQ(::send(garbage, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);
    const int huge = connect_raw(folder / "socket");
    hostile.push_back(huge);
    const char huge_header[8] = {'K', 'L', 'N', '1', '\xff', '\xff', '\xff', '\xff'};
    ASSERT_EQ(::send(huge, huge_header, 8, MSG_NOSIGNAL), 8);
    const int truncated = connect_raw(folder / "socket");
    hostile.push_back(truncated);
    const char short_header[10] = {'K', 'L', 'N', '1', 100, 0, 0, 0, 1, 2};  // promises 100, sends 2
    ASSERT_EQ(::send(truncated, short_header, 10, MSG_NOSIGNAL), 10);
    for (const int fd : hostile) ASSERT_GE(fd, 0);

    EXPECT_EQ(launch(folder, {"app", "real"}, "/"), Role::Secondary);
    const auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"app", "real"}));
    for (const int fd : hostile) ::close(fd);
    // Stopping does not wait for a client that never finishes either.
    const int stuck = connect_raw(folder / "socket");
    primary.reset();
    ::close(stuck);
    EXPECT_EQ(inbox.now().size(), 1u);
}

TEST(SingleInstance, FailingOrSelfDestroyingCallbackKeepsThingsWorking) {
    TempDir tmp;
    const auto folder = tmp.path() / "inst";
    std::unique_ptr<SingleInstance> primary = primary_in(folder);
    ASSERT_TRUE(primary);
    std::promise<void> ended;
    int calls = 0;
    primary->listen([&](Launch) {
        if (++calls == 1) throw std::runtime_error("handler failed");
        primary.reset();  // the instance ends from inside its own callback
        ended.set_value();
    });
    EXPECT_EQ(launch(folder, {"app", "1"}, "/"), Role::Secondary);
    EXPECT_EQ(launch(folder, {"app", "2"}, "/"), Role::Secondary);
    ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(primary_in(folder));
}

TEST(SingleInstance, SixSilentClientsDoNotKeepARealLaunchWaiting) {
    TempDir tmp;
    const auto folder = tmp.path() / "inst";
    auto primary = primary_in(folder);
    ASSERT_TRUE(primary);
    Inbox inbox;
    primary->listen(inbox.callback());
    // Each holds the socket for the listener's whole allowance; one after
    // the other they would outlast a launch's patience.
    std::vector<int> silent;
    for (int i = 0; i < 6; ++i) silent.push_back(connect_raw(folder / "socket"));
    for (const int fd : silent) ASSERT_GE(fd, 0);
    EXPECT_EQ(launch(folder, {"app", "real"}, "/"), Role::Secondary);
    const auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"app", "real"}));
    for (const int fd : silent) ::close(fd);
}

TEST(SingleInstance, InstanceThatDoesNotAnswerIsReportedNotReplaced) {
    TempDir tmp;
    // Holds the lock and never listens, as one hung while starting.
    const auto hung = tmp.path() / "hung";
    ASSERT_EQ(::mkdir(hung.c_str(), 0700), 0);
    const int lock = ::open((hung / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    // Listened, then stopped (SIGSTOP): connecting works, nothing answers.
    const auto stopped = tmp.path() / "stopped";
    const auto [pid, came_up] = start_listening_instance(stopped);
    ASSERT_GE(pid, 0);
    ::kill(pid, SIGSTOP);

    auto a = std::async(std::launch::async, [&] { return SingleInstance::acquire_in(hung, {"app"}, "/"); });
    auto b = std::async(std::launch::async, [&] { return SingleInstance::acquire_in(stopped, {"app"}, "/"); });
    auto from_hung = a.get();
    auto from_stopped = b.get();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(lock);
    ASSERT_TRUE(came_up);

    ASSERT_TRUE(from_hung.ok()) << from_hung.error().message;
    EXPECT_EQ(from_hung->role, Role::Unresponsive);
    EXPECT_FALSE(from_hung->instance);
    EXPECT_NE(from_hung->reason.find("does not answer"), std::string::npos) << from_hung->reason;
    ASSERT_TRUE(from_stopped.ok()) << from_stopped.error().message;
    EXPECT_EQ(from_stopped->role, Role::Unresponsive);
    EXPECT_NE(from_stopped->reason.find("process " + std::to_string(pid)), std::string::npos) << from_stopped->reason;
}

TEST(SingleInstance, RuntimeFolderThatCannotHoldTheGuardFallsBackForEveryLaunch) {
    struct Case {
        const char* name;
        void (*block)(const fs::path& runtime, const fs::path& folder);
    };
    std::vector<Case> cases = {
        {"a file where the folder goes",
         [](const fs::path&, const fs::path& folder) { std::ofstream(folder) << "x"; }},
        {"an unsafe folder", [](const fs::path&, const fs::path& folder) {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
         }},
    };
    // A mode that stops only a user without the power to ignore it.
    if (::geteuid() != 0)
        cases.push_back({"a read-only runtime folder", [](const fs::path& runtime, const fs::path&) {
                             fs::permissions(runtime, fs::perms::owner_read | fs::perms::owner_exec,
                                             fs::perm_options::replace);
                         }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const auto runtime = tmp.path() / "runtime";
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        ScopedEnv run("XDG_RUNTIME_DIR", runtime.c_str());
        ScopedEnv cache("XDG_CACHE_HOME", (tmp.path() / "cache").c_str());
        const auto in_runtime = runtime / "org.example.app";
        const auto fallback = tmp.path() / "cache" / "org.example.app" / "instance";
        c.block(runtime, in_runtime);

        auto first = SingleInstance::acquire("org.example.app", {"app"}, "/");
        ASSERT_TRUE(first.ok()) << first.error().message;
        ASSERT_EQ(first->role, Role::Primary);
        EXPECT_TRUE(fs::exists(fallback / "socket"));
        ASSERT_EQ(first->notes.size(), 1u);
        EXPECT_NE(first->notes[0].find(in_runtime.string()), std::string::npos) << first->notes[0];
        Inbox inbox;
        first->instance->listen(inbox.callback());

        auto second = SingleInstance::acquire("org.example.app", {"app", "2"}, "/");
        ASSERT_TRUE(second.ok()) << second.error().message;
        EXPECT_EQ(second->role, Role::Secondary);

        // The runtime folder usable again (or a launch that has one while
        // the first had none): the running instance still gets the launch.
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        fs::remove_all(in_runtime);
        auto third = SingleInstance::acquire("org.example.app", {"app", "3"}, "/");
        ASSERT_TRUE(third.ok()) << third.error().message;
        EXPECT_EQ(third->role, Role::Secondary);
        EXPECT_EQ(inbox.wait_for(2).size(), 2u);
    }
}

TEST(SingleInstance, NoFolderForTheGuardIsAnErrorNamingEach) {
    TempDir tmp;
    const auto runtime = tmp.path() / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(runtime / "org.example.app") << "x";
    std::ofstream(tmp.path() / "cache") << "x";
    ScopedEnv run("XDG_RUNTIME_DIR", runtime.c_str());
    ScopedEnv cache("XDG_CACHE_HOME", (tmp.path() / "cache").c_str());
    auto r = SingleInstance::acquire("org.example.app", {"app"}, "/");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find((runtime / "org.example.app").string()), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find((tmp.path() / "cache").string()), std::string::npos) << r.error().message;
}

TEST(SingleInstance, DefaultFolderPrefersASafeRuntimeFolder) {
    TempDir tmp;
    const auto runtime = tmp.path() / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const auto shared = tmp.path() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all, fs::perm_options::replace);
    ScopedEnv cache("XDG_CACHE_HOME", (tmp.path() / "cache").c_str());
    const auto fallback = tmp.path() / "cache" / "org.example.app" / "instance";

    const struct {
        const char* name;
        std::optional<std::string> runtime_dir;
        fs::path expected;
    } cases[] = {
        {"private runtime folder", runtime.string(), runtime / "org.example.app"},
        {"world-writable runtime folder", shared.string(), fallback},
        {"missing runtime folder", (tmp.path() / "nope").string(), fallback},
        {"relative runtime folder", "runtime", fallback},
        {"unset", std::nullopt, fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir ? c.runtime_dir->c_str() : nullptr);
        auto folder = SingleInstance::default_folder("org.example.app");
        ASSERT_TRUE(folder.ok());
        EXPECT_EQ(*folder, c.expected);
    }
    for (const char* bad : {"", ".", "..", "a/b", "../escape"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(SingleInstance::default_folder(bad).ok());
    }

    // The whole path through acquire: the fallback's missing parents are made.
    ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
    auto r = SingleInstance::acquire("org.example.app", {"app"}, "/");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->role, Role::Primary);
    EXPECT_TRUE(fs::exists(fallback / "socket"));
}

}  // namespace

namespace {

std::string u32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}
std::string str(const std::string& s) { return u32(static_cast<std::uint32_t>(s.size())) + s; }
std::string frame(const std::string& payload) { return "KLN1" + u32(static_cast<std::uint32_t>(payload.size())) + payload; }

}  // namespace

TEST(SingleInstance, LaunchersTokensTravelAndBadOnesAreDropped) {
    TempDir tmp;
    const auto folder = tmp.path() / "inst";
    auto primary = primary_in(folder);
    ASSERT_TRUE(primary);
    Inbox inbox;
    primary->listen(inbox.callback());

    EXPECT_EQ(launch(folder, Launch{{"app"}, "/", "wayland-token_42", "launcher-7_TIME123"}), Role::Secondary);
    EXPECT_EQ(launch(folder, Launch{{"app"}, "/", std::string(2000, 't'), "bad\nid"}), Role::Secondary);
    EXPECT_EQ(launch(folder, Launch{{"app"}, "/", "", ""}), Role::Secondary);
    // An older launch's message has no tokens at all; a newer one's may carry
    // names this instance does not know.
    const std::string plain = str("/old") + u32(1) + str("app");
    const std::string newer = plain + u32(2) + str("SOMETHING_NEW") + str("x") + str("DESKTOP_STARTUP_ID") + str("s-9");
    for (const std::string& payload : {plain, newer}) {
        const int s = connect_raw(folder / "socket");
        ASSERT_GE(s, 0);
        const std::string f = frame(payload);
        ASSERT_EQ(::send(s, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
        char ack = 0;
        ASSERT_TRUE(wait_readable(s));
        EXPECT_EQ(::recv(s, &ack, 1, 0), 1);
        ::close(s);
    }

    const auto got = inbox.wait_for(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].activation_token, "wayland-token_42");
    EXPECT_EQ(got[0].startup_id, "launcher-7_TIME123");
    for (std::size_t i : {1, 2, 3}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].activation_token, "");
        EXPECT_EQ(got[i].startup_id, "");
    }
    EXPECT_EQ(got[3].cwd, "/old");
    EXPECT_EQ(got[3].args, std::vector<std::string>{"app"});
    EXPECT_EQ(got[4].startup_id, "s-9");
}

TEST(SingleInstance, InstanceThatCannotReadTokensGetsTheLaunchWithout) {
    // Stands in for an instance started before an update: it holds the lock
    // and turns down a message with anything after the arguments.
    TempDir tmp;
    const auto folder = tmp.path() / "inst";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const int lock = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    (folder / "socket").string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server, 4), 0);

    const std::string plain = str("/") + u32(1) + str("app");
    auto old_instance = std::async(std::launch::async, [&] {
        std::vector<std::string> seen;
        while (seen.size() < 2) {
            const int c = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            std::string got(8 + 4096, '\0');
            ssize_t n = 0;
            if (wait_readable(c)) n = ::recv(c, got.data(), got.size(), 0);
            got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            seen.push_back(got);
            if (got == frame(plain)) {
                [[maybe_unused]] auto w = ::send(c, "\1", 1, MSG_NOSIGNAL);
            }
            ::close(c);
        }
        return seen;
    });
    EXPECT_EQ(launch(folder, Launch{{"app"}, "/", "token-1", ""}), Role::Secondary);
    const auto seen = old_instance.get();
    ::close(server);
    ::close(lock);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], frame(plain));
    EXPECT_NE(seen[0].find("token-1"), std::string::npos);
    EXPECT_EQ(seen[1], frame(plain));
}
