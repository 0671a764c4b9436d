#pragma once
// The quit signals while the program starts. They are blocked in every
// thread and read by the event loop, but until that loop runs (and while
// start-up is stuck inside a library: a session bus that never answers)
// nothing would read them, and SIGTERM or Ctrl+C would do nothing. The watch
// reads them on a thread of its own until the loop takes over, and on one
// ends the program at once: nothing of the page exists yet to be saved.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kiln::core {

class StartupWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Watching from now on. Null when no thread or descriptor could be had:
    // start-up then goes on as before, the signals pending for the loop.
    static std::unique_ptr<StartupWatch> start();
    ~StartupWatch();  // stop()
    StartupWatch(const StartupWatch&) = delete;
    StartupWatch& operator=(const StartupWatch&) = delete;

    // Calls fn once on the watch's thread when the deadline passes before
    // disarm() (or stop()). For ending a wait the starting thread is stuck in
    // (cancelling a call); fn must be safe to call from another thread. One
    // at a time: arming again replaces the earlier one.
    void arm(Clock::time_point deadline, std::function<void()> fn);
    void disarm();

    // The event loop reads the signals from here on: a signal that comes now
    // stays pending for it. Waits for the thread.
    void stop();

    struct State;

private:
    explicit StartupWatch(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The line a quit signal gets ("SIGTERM during start-up: ...").
std::string startup_signal_line(int signal_number);

}  // namespace kiln::core
