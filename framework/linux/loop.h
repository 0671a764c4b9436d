#pragma once
// The event loop's primitives (GLib's default main context): posting work
// onto it from any thread, its timers, the one worker thread, and the check
// that a framework operation runs on the loop's thread.
#include <chrono>
#include <functional>

#include "kiln/app.h"

namespace kiln::os {

// The builder's thread, which will run the event loop. Set once, first thing.
void set_loop_thread();
// Development builds stop the program here when called off that thread:
// every framework operation but post is an event-loop operation.
void check_loop_thread(const char* operation);
// Any thread. Runs fn on the event loop; dropped once close_loop() has run.
void post_to_loop(std::function<void()> fn);
// The event loop has ended: later posts are dropped.
void close_loop();
TimerHandle start_timeout(std::chrono::milliseconds delay, std::function<void()> fn);
// work on the one worker thread, then on_done on the event loop.
void run_on_worker(std::function<void()> work, std::function<void()> on_done);
// Development builds' stall probe: told how long each posted job and timer
// ran (monotonic microseconds), so a stall can be told ours. Unset elsewhere.
using DispatchSpanHook = void (*)(const char* what, long long start_us, long long end_us);
void set_dispatch_span_hook(DispatchSpanHook hook);

}  // namespace kiln::os
