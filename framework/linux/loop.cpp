// The event loop's primitives: posting work onto it, its timers, the one
// worker thread, and the check that an operation runs on the loop's thread.
// GLib's default main context is the loop; nothing here needs the toolkit.
#include "linux/loop.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <glib.h>

#include "kiln/log.h"

namespace kiln::os {

namespace {

constexpr std::string_view kTarget = "kiln";

std::thread::id loop_thread;
std::atomic<bool> loop_closed{false};

using Fn = std::function<void()>;

DispatchSpanHook span_hook = nullptr;

// Runs fn, and tells the probe how long it took when one listens.
void dispatch(const char* what, Fn& fn) {
    if (span_hook == nullptr) return fn();
    const gint64 start = g_get_monotonic_time();
    fn();
    span_hook(what, start, g_get_monotonic_time());
}

gboolean run_once(gpointer data) {
    dispatch("posted", *static_cast<Fn*>(data));
    return G_SOURCE_REMOVE;
}
void delete_fn(gpointer data) { delete static_cast<Fn*>(data); }

class LoopTimer final : public TimerBackend {
public:
    void cancel() override {
        check_loop_thread("TimerHandle::cancel");
        if (!done_ && id_ != 0) g_source_remove(id_);
        done_ = true;
    }
    guint id_ = 0;
    bool done_ = false;  // fired or cancelled
};

struct TimerJob {
    std::shared_ptr<LoopTimer> timer;  // the handle may be dropped: the timer still fires
    Fn fn;
};

struct WorkerJob {
    Fn work;
    Fn on_done;
};

// The worker: GLib's thread pool with exactly one thread of its own, made
// with the first job. It exists because checking a large download's
// signature keeps a processor busy for seconds, which no asynchronous API
// can take off the event loop.
GThreadPool* worker = nullptr;

void run_job(gpointer data, gpointer) {
    std::unique_ptr<WorkerJob> job(static_cast<WorkerJob*>(data));
    // Behind the event loop for the processor: the work can wait, the window cannot.
    static thread_local const bool lowered =
        std::this_thread::get_id() != loop_thread && setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10) == 0;
    (void)lowered;
    try {
        job->work();
    } catch (const std::exception& e) {
        log(Level::Error, kTarget, std::string("a background task failed: ") + e.what());
        return;
    } catch (...) {
        log(Level::Error, kTarget, "a background task failed");
        return;
    }
    post_to_loop(std::move(job->on_done));
}

}  // namespace

void set_loop_thread() { loop_thread = std::this_thread::get_id(); }

void check_loop_thread([[maybe_unused]] const char* operation) {
#ifdef KILN_CHECK_THREADS
    if (loop_thread != std::thread::id() && std::this_thread::get_id() != loop_thread) {
        std::fprintf(stderr, "kiln: %s was called off the event loop's thread\n", operation);
        std::abort();
    }
#endif
}

void post_to_loop(Fn fn) {
    if (loop_closed.load()) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new Fn(std::move(fn)), delete_fn);
}

void close_loop() { loop_closed.store(true); }

void set_dispatch_span_hook(DispatchSpanHook hook) { span_hook = hook; }

TimerHandle start_timeout(std::chrono::milliseconds delay, Fn fn) {
    check_loop_thread("set_timeout");
    auto timer = std::make_shared<LoopTimer>();
    const auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, UINT_MAX));
    timer->id_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<TimerJob*>(data);
            job->timer->done_ = true;
            dispatch("timer", job->fn);
            return G_SOURCE_REMOVE;
        },
        new TimerJob{timer, std::move(fn)}, [](gpointer data) { delete static_cast<TimerJob*>(data); });
    return TimerHandle(timer);
}

void run_on_worker(Fn work, Fn on_done) {
    check_loop_thread("run_in_background");
    GError* error = nullptr;
    if (worker == nullptr) worker = g_thread_pool_new(run_job, nullptr, 1, TRUE, &error);
    auto* job = new WorkerJob{std::move(work), std::move(on_done)};
    if (worker != nullptr && g_thread_pool_push(worker, job, &error)) return;
    // Without the thread the work still has to be done: here, late but done.
    log(Level::Warn, kTarget,
        std::string("the worker thread could not start, working on the event loop: ") +
            (error != nullptr ? error->message : "unknown error"));
    g_clear_error(&error);
    run_job(job, nullptr);
}

}  // namespace kiln::os
