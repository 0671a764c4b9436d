#pragma once
// The flush handshake: before a quit, a restart or a reload, the page is asked
// to save its drafts and the shell waits for its acknowledgment, at most for
// the flush timeout.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kiln/app.h"

namespace nibwright::flush {

enum class FlushKind { Quit, Reload };

std::string_view kind_word(FlushKind kind);   // "Quit", "Reload"
std::string_view event_name(FlushKind kind);  // "nibwright:quit", "nibwright:reload"

inline constexpr std::chrono::nanoseconds kFlushTimeout = std::chrono::seconds(5);

// The process-wide handshake.
void request_quit(const kiln::AppHandle& app);
void request_restart(const kiln::AppHandle& app);
void request_reload(const kiln::AppHandle& app);
void acknowledge(FlushKind kind);

// The handshake's state and rules. The functions above use one process-wide
// instance; tests make their own.
class Handshake {
public:
    using FollowUp = std::function<void(const kiln::AppHandle&)>;
    // Starts a detached thread running the job; false if it could not.
    using ThreadStarter = std::function<bool(std::function<void()> job, std::string& error)>;

    explicit Handshake(std::chrono::nanoseconds timeout = kFlushTimeout, ThreadStarter starter = {});

    void request_quit(const kiln::AppHandle& app);
    void request_restart(const kiln::AppHandle& app);
    void request_reload(const kiln::AppHandle& app);
    void acknowledge(FlushKind kind);

    // Waiting threads not yet ended (tests wait for 0).
    int waiting_threads() const { return waiting_.load(); }

    struct Channel;

private:
    struct Pending {
        FlushKind kind;
        std::shared_ptr<Channel> sender;
        std::uint64_t id;
    };

    void start(const kiln::AppHandle& app, FlushKind kind, FollowUp follow_up);
    void wait(std::shared_ptr<Channel> receiver, FlushKind kind, std::uint64_t id, kiln::AppHandle app,
              FollowUp follow_up);

    const std::chrono::nanoseconds timeout_;
    ThreadStarter starter_;
    std::atomic<bool> quit_latch_{false};
    std::mutex slot_m_;
    std::optional<Pending> slot_;  // guarded by slot_m_
    std::uint64_t next_id_ = 0;    // guarded by slot_m_
    std::atomic<int> waiting_{0};
};

}  // namespace nibwright::flush
