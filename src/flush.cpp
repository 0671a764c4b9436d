#include "flush.h"

#include <string>
#include <utility>

#include "kiln/log.h"
#include "kiln/random.h"
#include "page.h"

namespace nibwright::flush {

namespace {
constexpr std::string_view kTarget = "nibwright_lib::flush";

void exit_follow_up(const kiln::AppHandle& app) { app.exit(0); }
void restart_follow_up(const kiln::AppHandle& app) { app.restart(); }
void reload_follow_up(const kiln::AppHandle& app) {
    auto window = app.get_window(kMainLabel);
    if (!window) return;
    if (kiln::Status s = window->reload(); !s) kiln::logging::error(kLibTarget, "could not reload: " + s.error().message);
}

// Nobody can answer while the main window shows no page of the app (before
// the first, in place of one that could not be loaded, after its process
// ended). Without the window, the wait runs its course as before.
bool nobody_can_answer(const kiln::AppHandle& app) {
    auto window = app.get_window(kMainLabel);
    return window && !window->page_can_answer();
}

// Compares in a time that does not depend on where the texts differ.
bool same_secret(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size() || expected.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return diff == 0;
}
}  // namespace

std::string_view kind_word(FlushKind kind) { return kind == FlushKind::Quit ? "Quit" : "Reload"; }

std::string_view event_name(FlushKind kind) {
    return kind == FlushKind::Quit ? "nibwright:quit" : "nibwright:reload";
}

kiln::CloseQuestion leave_question() {
    return {"Leave app?", "Changes you made may not be saved.", "_Leave", "_Stay"};
}

void Handshake::request_quit(const kiln::AppHandle& app) { start(app, FlushKind::Quit, exit_follow_up, "Quit"); }

void Handshake::request_system_quit(const kiln::AppHandle& app) {
    system_quit_ = true;
    // A quit already under way keeps its course, now within the limit.
    if (quit_latch_) {
        limit_closing();
        return;
    }
    start(app, FlushKind::Quit, exit_follow_up, "Quit");
}

void Handshake::request_restart(const kiln::AppHandle& app) {
    start(app, FlushKind::Quit, restart_follow_up, "Restart");
}
void Handshake::request_reload(const kiln::AppHandle& app) { start(app, FlushKind::Reload, reload_follow_up); }
void Handshake::request_load(const kiln::AppHandle& app, std::string url) {
    start(app, FlushKind::Reload, [url = std::move(url)](const kiln::AppHandle& a) {
        auto window = a.get_window(kMainLabel);
        if (!window) return;
        if (kiln::Status s = window->load_url(url); !s)
            kiln::logging::error(kLibTarget, "could not open " + url + ": " + s.error().message);
    });
}

void Handshake::start(const kiln::AppHandle& app, FlushKind kind, FollowUp follow_up, std::string_view guarded) {
    // Once any quit has been asked for, no other quit starts.
    if (kind == FlushKind::Quit && std::exchange(quit_latch_, true)) return;

    if (slot_) {
        if (slot_->kind != FlushKind::Reload || kind != FlushKind::Quit) {
            kiln::logging::info(kTarget, std::string(kind_word(kind)) + " ignored: a flush is already pending");
            return;
        }
        // The quit takes the reload's place; the reload never happens.
        slot_->timer.cancel();
        slot_.reset();
        kiln::logging::info(kTarget, "Reload superseded by a quit");
    } else if (kind == FlushKind::Reload && quit_latch_) {
        // The page is being asked whether it may close, or is closing.
        kiln::logging::info(kTarget, "Reload ignored: a quit is under way");
        return;
    }

    if (nobody_can_answer(app)) {
        kiln::logging::info(kTarget, std::string(kind_word(kind)) + ": no page can answer, proceeding without waiting");
        app.post([follow_up = std::move(follow_up), app] { follow_up(app); });
        return;
    }

    const std::uint64_t id = ++next_id_;
    slot_ = Pending{kind, id, app, std::move(follow_up), {}, kiln::random_hex(kSecretBytes), guarded};
    slot_->timer = app.set_timeout(timeout_, [this, id] { timed_out(id); });
    // The slot is filled first, so an acknowledgment that comes back at once is matched.
    dispatch_flush_event(app, event_name(kind), slot_->secret);
}

void Handshake::timed_out(std::uint64_t id) {
    // Only the flush that set this timer: a newer one keeps its own.
    if (!slot_ || slot_->id != id) return;
    Pending done = std::move(*slot_);
    slot_.reset();
    kiln::logging::warn(kTarget, std::string(kind_word(done.kind)) + ": no flush acknowledgment after 5s, proceeding anyway");
    flushed(std::move(done));
}

void Handshake::acknowledge(FlushKind kind, std::optional<std::string_view> secret) {
    const std::string word(kind_word(kind));
    if (!slot_ || slot_->kind != kind) {
        kiln::log_limited(kiln::Level::Warn, kTarget, "stray acknowledgment",
                          "ignored a " + word + " acknowledgment: no " + word + " is pending");
        return;
    }
    // Any frame, any page can navigate to the address; only the page that
    // heard this request's event knows its secret. The secret is never logged.
    if (!secret || !same_secret(*secret, slot_->secret)) {
        kiln::log_limited(kiln::Level::Info, kTarget, "unproven acknowledgment",
                          "ignored a " + word + " acknowledgment without the secret of the pending " + word);
        return;
    }
    Pending done = std::move(*slot_);
    slot_.reset();
    done.timer.cancel();
    kiln::logging::info(kTarget, word + ": the page flushed its drafts");
    // Not from inside the web view's own handler, which delivered the acknowledgment.
    const kiln::AppHandle app = done.app;
    app.post([this, done = std::make_shared<Pending>(std::move(done))]() mutable { flushed(std::move(*done)); });
}

void Handshake::page_gone() {
    if (!slot_) return;
    Pending done = std::move(*slot_);
    slot_.reset();
    done.timer.cancel();
    kiln::logging::warn(kTarget, std::string(kind_word(done.kind)) + ": the page is gone, proceeding without waiting");
    // No page, no guard to ask.
    done.follow_up(done.app);
}

void Handshake::flushed(Pending done) {
    if (done.guarded.empty()) return done.follow_up(done.app);
    ask_page(done.app, done.guarded, std::move(done.follow_up));
}

void Handshake::ask_page(const kiln::AppHandle& app, std::string_view what, FollowUp follow_up) {
    auto window = app.get_window(kMainLabel);
    if (!window) return follow_up(app);
    const std::uint64_t id = ++next_id_;
    closing_ = Closing{id, app, std::move(follow_up), what, {}, false};
    if (system_quit_) limit_closing();
    window->ask_to_close(leave_question(), [this, id](kiln::CloseAnswer answer) { answered(id, answer); });
}

void Handshake::answered(std::uint64_t id, kiln::CloseAnswer answer) {
    if (!closing_ || closing_->id != id) return;
    Closing done = std::move(*closing_);
    closing_.reset();
    done.limit.cancel();
    if (answer == kiln::CloseAnswer::Close) return done.follow_up(done.app);
    // Nothing is lost: the page stays as it was, and a later quit asks anew.
    kiln::logging::info(kTarget, std::string(done.what) + " cancelled: the user chose to stay on the page");
    quit_latch_ = false;
    system_quit_ = false;
}

void Handshake::limit_closing() {
    if (!closing_ || closing_->limited) return;
    closing_->limited = true;
    const std::uint64_t id = closing_->id;
    closing_->limit = closing_->app.set_timeout(kSystemQuitQuestionLimit, [this, id] { limit_reached(id); });
}

void Handshake::limit_reached(std::uint64_t id) {
    if (!closing_ || closing_->id != id) return;
    Closing done = std::move(*closing_);
    closing_.reset();
    if (auto window = done.app.get_window(kMainLabel)) window->stop_asking_to_close();
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kSystemQuitQuestionLimit).count();
    kiln::logging::warn(kTarget, std::string(done.what) + ": the page's question was not answered within " +
                                     std::to_string(limit) + "s; going on as the system asked");
    done.follow_up(done.app);
}

namespace {
Handshake& process_handshake() {
    // Never destroyed: a pending timer may outlive every static.
    static Handshake* instance = new Handshake();
    return *instance;
}
}  // namespace

void request_quit(const kiln::AppHandle& app) { process_handshake().request_quit(app); }
void request_system_quit(const kiln::AppHandle& app) { process_handshake().request_system_quit(app); }
void request_restart(const kiln::AppHandle& app) { process_handshake().request_restart(app); }
void request_reload(const kiln::AppHandle& app) { process_handshake().request_reload(app); }
void request_load(const kiln::AppHandle& app, std::string url) { process_handshake().request_load(app, std::move(url)); }
void acknowledge(FlushKind kind, std::optional<std::string_view> secret) {
    process_handshake().acknowledge(kind, secret);
}
void page_gone() { process_handshake().page_gone(); }

}  // namespace nibwright::flush
