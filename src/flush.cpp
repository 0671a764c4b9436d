#include "flush.h"

#include <condition_variable>
#include <string>
#include <system_error>
#include <thread>

#include "kiln/log.h"
#include "lib.h"

namespace nibwright::flush {

namespace {
constexpr std::string_view kTarget = "nibwright_lib::flush";

bool start_detached(std::function<void()> job, std::string& error) {
    try {
        std::thread(std::move(job)).detach();
        return true;
    } catch (const std::system_error& e) {
        error = e.what();
        return false;
    }
}

void exit_follow_up(const kiln::AppHandle& app) { app.exit(0); }
void restart_follow_up(const kiln::AppHandle& app) { app.restart(); }
void reload_follow_up(const kiln::AppHandle& app) {
    auto window = app.get_window(kMainLabel);
    if (!window) return;
    if (kiln::Status s = window->reload(); !s) kiln::logging::error(kLibTarget, "could not reload: " + s.error().message);
}
}  // namespace

std::string_view kind_word(FlushKind kind) { return kind == FlushKind::Quit ? "Quit" : "Reload"; }

std::string_view event_name(FlushKind kind) {
    return kind == FlushKind::Quit ? "nibwright:quit" : "nibwright:reload";
}

// One flush's completion channel: one signal, or a disconnection when the
// sender is discarded without one.
struct Handshake::Channel {
    enum class State { Waiting, Signalled, Disconnected };
    std::mutex m;
    std::condition_variable cv;
    State state = State::Waiting;

    void settle(State to) {
        std::lock_guard lock(m);
        if (state == State::Waiting) state = to;
        cv.notify_all();
    }
    void signal() { settle(State::Signalled); }
    void disconnect() { settle(State::Disconnected); }
    State wait_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(m);
        cv.wait_for(lock, timeout, [&] { return state != State::Waiting; });
        return state;
    }
    State peek() {
        std::lock_guard lock(m);
        return state;
    }
};

Handshake::Handshake(std::chrono::nanoseconds timeout, ThreadStarter starter)
    : timeout_(timeout), starter_(starter ? std::move(starter) : ThreadStarter(start_detached)) {}

void Handshake::request_quit(const kiln::AppHandle& app) { start(app, FlushKind::Quit, exit_follow_up); }
void Handshake::request_restart(const kiln::AppHandle& app) { start(app, FlushKind::Quit, restart_follow_up); }
void Handshake::request_reload(const kiln::AppHandle& app) { start(app, FlushKind::Reload, reload_follow_up); }

void Handshake::start(const kiln::AppHandle& app, FlushKind kind, FollowUp follow_up) {
    // Once any quit has been asked for, no other quit starts.
    if (kind == FlushKind::Quit && quit_latch_.exchange(true)) return;

    auto channel = std::make_shared<Channel>();
    bool admitted = false;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(slot_m_);
        if (!slot_) {
            admitted = true;
        } else if (slot_->kind == FlushKind::Reload && kind == FlushKind::Quit) {
            // The quit takes the reload's place; its waiting thread wakes to a disconnection.
            slot_->sender->disconnect();
            admitted = true;
        }
        if (admitted) {
            id = ++next_id_;
            slot_ = Pending{kind, channel, id};
        }
    }
    if (!admitted) {
        kiln::logging::info(kTarget, std::string(kind_word(kind)) + " ignored: a flush is already pending");
        return;
    }

    // The slot is filled first, so an acknowledgment that comes back at once is matched.
    dispatch_page_event(app, event_name(kind));

    waiting_.fetch_add(1);
    std::string error;
    const bool started = starter_(
        [this, channel, kind, id, app, follow_up] {
            wait(channel, kind, id, app, follow_up);
            waiting_.fetch_sub(1);
        },
        error);
    if (!started) {
        waiting_.fetch_sub(1);
        // Nobody would ever end this flush: give up waiting rather than hang.
        {
            std::lock_guard lock(slot_m_);
            if (slot_ && slot_->id == id) slot_.reset();
        }
        kiln::logging::error(kTarget, std::string(kind_word(kind)) +
                                          ": could not start waiting for the page, proceeding at once: " + error);
        follow_up(app);
    }
}

void Handshake::wait(std::shared_ptr<Channel> receiver, FlushKind kind, std::uint64_t id, kiln::AppHandle app,
                     FollowUp follow_up) {
    const std::string word(kind_word(kind));
    Channel::State outcome = receiver->wait_for(timeout_);

    if (outcome == Channel::State::Waiting) {
        // Timed out. The flush is recognised by identity, so a newer flush of
        // the same kind stays in the slot.
        std::lock_guard lock(slot_m_);
        if (slot_ && slot_->id == id) {
            slot_->sender->disconnect();
            slot_.reset();
        } else if (receiver->peek() == Channel::State::Disconnected) {
            // Superseded just as the time ran out: still superseded.
            outcome = Channel::State::Disconnected;
        }
    }

    switch (outcome) {
        case Channel::State::Signalled:
            kiln::logging::info(kTarget, word + ": the page flushed its drafts");
            follow_up(app);
            break;
        case Channel::State::Waiting:
            kiln::logging::warn(kTarget, word + ": no flush acknowledgment after 5s, proceeding anyway");
            follow_up(app);
            break;
        case Channel::State::Disconnected:
            kiln::logging::info(kTarget, word + " superseded by a quit");
            break;
    }
}

void Handshake::acknowledge(FlushKind kind) {
    {
        std::lock_guard lock(slot_m_);
        if (slot_ && slot_->kind == kind) {
            slot_->sender->signal();
            slot_.reset();
            return;
        }
    }
    const std::string word(kind_word(kind));
    kiln::logging::warn(kTarget, "ignored a " + word + " acknowledgment: no " + word + " is pending");
}

namespace {
Handshake& process_handshake() {
    // Never destroyed: waiting threads may outlive every static.
    static Handshake* instance = new Handshake();
    return *instance;
}
}  // namespace

void request_quit(const kiln::AppHandle& app) { process_handshake().request_quit(app); }
void request_restart(const kiln::AppHandle& app) { process_handshake().request_restart(app); }
void request_reload(const kiln::AppHandle& app) { process_handshake().request_reload(app); }
void acknowledge(FlushKind kind) { process_handshake().acknowledge(kind); }

}  // namespace nibwright::flush
