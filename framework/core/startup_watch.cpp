#include "core/startup_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log_service.h"
#include "core/posix.h"
#include "kiln/log.h"

namespace kiln::core {

namespace {
constexpr std::string_view kTarget = "kiln";
}  // namespace

std::string startup_signal_line(int signal_number) {
    const char* abbrev = sigabbrev_np(signal_number);
    const std::string name =
        abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal_number);
    return name + " while starting: ending now (no window or page was open yet)";
}

// A thread because no event loop runs yet to read the signals from, and the
// starting thread may be stuck inside a library call for good. The mutex
// guards what the starting thread and the watch share (the stop request and
// the armed deadline); both hold it only briefly.
struct StartupWatch::State {
    Fd signals;
    Fd wake_read;
    Fd wake_write;
    std::mutex m;
    bool stopping = false;
    std::optional<Clock::time_point> deadline;
    std::function<void()> on_deadline;
    pthread_t thread{};

    void wake() {
        const char byte = 0;
        [[maybe_unused]] const auto n = ::write(wake_write.get(), &byte, 1);
    }

    [[noreturn]] static void end_for(int signal_number) {
        const std::string line = startup_signal_line(signal_number);
        log(Level::Warn, kTarget, line);
        // Also where a person starting it from a terminal looks; never waits
        // for a reader that has stopped reading.
        StreamWriter(STDERR_FILENO).write_line(line + "\n");
        ::_exit(128 + signal_number);
    }

    void run() {
        for (;;) {
            int timeout = -1;
            {
                std::lock_guard lock(m);
                if (stopping) return;
                if (deadline) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                    if (left <= 0) {
                        auto fn = std::exchange(on_deadline, nullptr);
                        deadline.reset();
                        if (fn) fn();
                        continue;
                    }
                    timeout = static_cast<int>(left);
                }
            }
            pollfd fds[2] = {{wake_read.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
            const int n = ::poll(fds, 2, timeout);
            if (n < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) {
                char buf[64];
                while (::read(wake_read.get(), buf, sizeof buf) > 0) {
                }
                // A stop that came with a signal wins: the loop takes that one.
                std::lock_guard lock(m);
                if (stopping) return;
            }
            if (n > 0 && fds[1].revents != 0) {
                signalfd_siginfo info{};
                if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    end_for(static_cast<int>(info.ssi_signo));
            }
        }
    }
};

StartupWatch::StartupWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<StartupWatch> StartupWatch::start() {
    auto state = std::make_shared<State>();
    const sigset_t quit = quit_signals();
    state->signals = Fd(::signalfd(-1, &quit, SFD_NONBLOCK | SFD_CLOEXEC));
    int wake[2];
    if (!state->signals || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    state->wake_read = Fd(wake[0]);
    state->wake_write = Fd(wake[1]);
    // The thread owns a reference of its own: it may outlive a watch that
    // was destroyed while it was ending the program.
    auto* held = new std::shared_ptr<State>(state);
    const int rc = pthread_create(
        &state->thread, nullptr,
        [](void* data) -> void* {
            std::unique_ptr<std::shared_ptr<State>> own(static_cast<std::shared_ptr<State>*>(data));
            (*own)->run();
            return nullptr;
        },
        held);
    if (rc != 0) {
        delete held;
        return nullptr;
    }
    return std::unique_ptr<StartupWatch>(new StartupWatch(std::move(state)));
}

StartupWatch::~StartupWatch() { stop(); }

void StartupWatch::arm(Clock::time_point deadline, std::function<void()> fn) {
    {
        std::lock_guard lock(state_->m);
        if (state_->stopping) return;
        state_->deadline = deadline;
        state_->on_deadline = std::move(fn);
    }
    state_->wake();
}

void StartupWatch::disarm() {
    std::lock_guard lock(state_->m);
    state_->deadline.reset();
    state_->on_deadline = nullptr;
}

void StartupWatch::stop() {
    {
        std::lock_guard lock(state_->m);
        if (state_->stopping) return;
        state_->stopping = true;
        state_->deadline.reset();
        state_->on_deadline = nullptr;
    }
    state_->wake();
    pthread_join(state_->thread, nullptr);
}

}  // namespace kiln::core
