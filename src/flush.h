#pragma once
// The flush handshake: before a quit, a restart or a reload, the page is asked
// to save its drafts and the shell waits for its acknowledgment, at most for
// the flush timeout. The wait is one pending slot and one timer on the event
// loop. Each request carries a fresh secret in its event; only an
// acknowledgment that echoes it counts, so nothing but the page that heard
// the event can end the wait. Before a quit or a restart goes ahead, the
// page's own guard (its "beforeunload") has its say, as in a browser.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kiln/app.h"

namespace nibwright::flush {

enum class FlushKind { Quit, Reload };

std::string_view kind_word(FlushKind kind);   // "Quit", "Reload"
std::string_view event_name(FlushKind kind);  // "nibwright:quit", "nibwright:reload"

inline constexpr std::chrono::milliseconds kFlushTimeout = std::chrono::seconds(5);
// How long the page's question may hold a quit that the system asked for (a
// signal, the session's end) when nobody answers it. With the flush timeout
// the shell ends within 20 s, well inside the time a session or a service
// manager gives a program before it kills it (systemd: 90 s).
inline constexpr std::chrono::milliseconds kSystemQuitQuestionLimit = std::chrono::seconds(15);
// Bytes of randomness in each request's secret.
inline constexpr std::size_t kSecretBytes = 16;

// The question shown when the page's own guard asks before a quit.
kiln::CloseQuestion leave_question();

// The process-wide handshake.
void request_quit(const kiln::AppHandle& app);
// A quit the system asked for: the same road, with the question's limit.
void request_system_quit(const kiln::AppHandle& app);
void request_restart(const kiln::AppHandle& app);
void request_reload(const kiln::AppHandle& app);
// A reload-kind flush that then loads `url` in the main window instead.
void request_load(const kiln::AppHandle& app, std::string url);
// The page's acknowledgment, with the secret it echoed (none from a page that
// echoes nothing).
void acknowledge(FlushKind kind, std::optional<std::string_view> secret);
// The page's process ended: nobody can acknowledge what is pending.
void page_gone();

// The handshake's state and rules. The functions above use one process-wide
// instance; tests make their own.
class Handshake {
public:
    using FollowUp = std::function<void(const kiln::AppHandle&)>;

    explicit Handshake(std::chrono::milliseconds timeout = kFlushTimeout) : timeout_(timeout) {}
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;

    void request_quit(const kiln::AppHandle& app);
    void request_system_quit(const kiln::AppHandle& app);
    void request_restart(const kiln::AppHandle& app);
    void request_reload(const kiln::AppHandle& app);
    void request_load(const kiln::AppHandle& app, std::string url);
    // Ends the pending flush of this kind when the secret is its own; its
    // follow-up runs from the event loop right after the caller (a web
    // view's handler) has returned.
    void acknowledge(FlushKind kind, std::optional<std::string_view> secret);
    // Ends the pending flush at once, follow-up and all: its page is gone.
    void page_gone();

    bool pending() const { return slot_.has_value(); }
    // A quit or restart waits for the page's guard (and maybe the user).
    bool asking() const { return closing_.has_value(); }

private:
    struct Pending {
        FlushKind kind;
        std::uint64_t id;  // a flush is recognised by identity, not by kind
        kiln::AppHandle app;
        FollowUp follow_up;
        kiln::TimerHandle timer;
        std::string secret;
        // Quit and Restart: the page's guard is asked before the follow-up.
        std::string_view guarded;
    };
    struct Closing {
        std::uint64_t id;
        kiln::AppHandle app;
        FollowUp follow_up;
        std::string_view what;  // "Quit", "Restart"
        kiln::TimerHandle limit;
        bool limited = false;
    };

    void start(const kiln::AppHandle& app, FlushKind kind, FollowUp follow_up, std::string_view guarded = {});
    void timed_out(std::uint64_t id);
    // The flush is over and the page may still be there: its guard next.
    void flushed(Pending done);
    void ask_page(const kiln::AppHandle& app, std::string_view what, FollowUp follow_up);
    void answered(std::uint64_t id, kiln::CloseAnswer answer);
    void limit_closing();
    void limit_reached(std::uint64_t id);

    const std::chrono::milliseconds timeout_;
    bool quit_latch_ = false;
    bool system_quit_ = false;  // the system asked for the quit under way
    std::optional<Pending> slot_;
    std::optional<Closing> closing_;
    std::uint64_t next_id_ = 0;
};

}  // namespace nibwright::flush
