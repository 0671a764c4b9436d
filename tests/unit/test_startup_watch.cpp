// The quit signals before the event loop runs: a quit signal ends the
// program at once, with a line, and the armed deadline fires only when not
// disarmed in time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "core/posix.h"
#include "core/startup_watch.h"

namespace {

using namespace std::chrono_literals;
using kiln::core::StartupWatch;

TEST(StartupWatch, QuitSignalEndsTheProgramWhileTheStartIsStuck) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        int err[2];
        ASSERT_EQ(::pipe(err), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(err[1], STDERR_FILENO);
            const sigset_t quit = kiln::core::quit_signals();
            sigprocmask(SIG_BLOCK, &quit, nullptr);
            auto watch = StartupWatch::start();
            if (!watch) ::_exit(3);
            ::kill(::getpid(), sig);
            for (;;) ::pause();  // stuck in a library, as far as anyone can tell
        }
        ::close(err[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(err[0]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_EQ(text, kiln::core::startup_signal_line(sig) + "\n");
    }
    EXPECT_EQ(kiln::core::startup_signal_line(SIGTERM).rfind("SIGTERM while starting", 0), 0u);
}

TEST(StartupWatch, StoppedWatchLeavesTheSignalPendingForTheLoop) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const sigset_t quit = kiln::core::quit_signals();
        sigprocmask(SIG_BLOCK, &quit, nullptr);
        auto watch = StartupWatch::start();
        if (!watch) ::_exit(3);
        watch->stop();
        ::kill(::getpid(), SIGTERM);
        sigset_t pending;
        sigpending(&pending);
        ::_exit(sigismember(&pending, SIGTERM) == 1 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StartupWatch, DeadlineFiresUnlessDisarmed) {
    auto watch = StartupWatch::start();
    ASSERT_TRUE(watch);
    std::atomic<int> fired{0};
    watch->arm(StartupWatch::Clock::now() + 10ms, [&] { ++fired; });
    for (int i = 0; i < 3000 && fired == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fired, 1);

    std::atomic<int> late{0};
    watch->arm(StartupWatch::Clock::now() + 1h, [&] { ++late; });
    watch->disarm();
    watch->arm(StartupWatch::Clock::now() + 1h, [&] { ++late; });
    watch->stop();
    EXPECT_EQ(late, 0);
    EXPECT_EQ(fired, 1);
}

}  // namespace
