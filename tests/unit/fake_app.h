#pragma once
// A recording fake of the framework's application handle, with a fake event
// loop (posted work and timers on a clock the test moves), and a log capture,
// for testing the shell's modules without a display.
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kiln/app.h"
#include "kiln/log.h"

namespace fake {

struct Calls {
    std::mutex m;
    std::vector<std::string> list;
    void add(std::string s) {
        std::lock_guard l(m);
        list.push_back(std::move(s));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard l(m);
        return list;
    }
    int count(const std::string& s) {
        std::lock_guard l(m);
        return static_cast<int>(std::count(list.begin(), list.end(), s));
    }
};

class FakeWindow final : public kiln::WindowBackend {
public:
    FakeWindow(std::string label, std::weak_ptr<kiln::AppBackend> app, Calls& calls)
        : label_(std::move(label)), app_(std::move(app)), calls_(calls) {}
    const std::string& label() const override { return label_; }
    kiln::AppHandle app() const override { return kiln::AppHandle(app_.lock()); }
    kiln::Status show() override { return op("show"); }
    kiln::Status unminimize() override { return op("unminimize"); }
    kiln::Status set_focus() override { return op("set_focus"); }
    kiln::Status minimize() override { return op("minimize"); }
    kiln::Status maximize() override { return op("maximize"); }
    kiln::Status request_close() override { return op("request_close"); }
    kiln::Status eval(const std::string& script) override { return op("eval " + script, eval_error); }
    kiln::Status reload() override { return op("reload", reload_error); }
    kiln::Status load_url(const std::string& url) override { return op("load " + url, load_error); }
    bool page_can_answer() const override { return page_answers; }
    kiln::Status toggle_fullscreen() override { return op("toggle_fullscreen"); }
    kiln::Status find_in_page() override { return op("find_in_page"); }
    // Answers `close_answer` from the loop, or holds the answer for
    // answer_close() while hold_close_answers is set.
    void ask_to_close(kiln::CloseQuestion question, std::function<void(kiln::CloseAnswer)> on_answer) override {
        calls_.add(label_ + ": ask_to_close");
        close_questions.push_back(std::move(question));
        if (hold_close_answers) {
            held_close_answers.push_back(std::move(on_answer));
            return;
        }
        if (auto app = app_.lock()) app->post([on_answer = std::move(on_answer), answer = close_answer] { on_answer(answer); });
    }
    void stop_asking_to_close() override {
        calls_.add(label_ + ": stop_asking_to_close");
        held_close_answers.clear();
    }
    void answer_close(kiln::CloseAnswer answer) {
        auto held = std::move(held_close_answers);
        held_close_answers.clear();
        for (auto& on_answer : held) on_answer(answer);
    }

    std::string fail_all;    // non-empty: every operation fails with this text
    std::string eval_error;  // non-empty: eval fails with this text
    std::string reload_error;
    std::string load_error;
    bool page_answers = true;  // false: no page is there to hear events
    kiln::CloseAnswer close_answer = kiln::CloseAnswer::Close;
    bool hold_close_answers = false;
    std::vector<kiln::CloseQuestion> close_questions;
    std::vector<std::function<void(kiln::CloseAnswer)>> held_close_answers;

private:
    kiln::Status op(const std::string& what, const std::string& error = {}) {
        calls_.add(label_ + ": " + what);
        if (!fail_all.empty()) return kiln::make_error(fail_all);
        if (!error.empty()) return kiln::make_error(error);
        return {};
    }
    std::string label_;
    std::weak_ptr<kiln::AppBackend> app_;
    Calls& calls_;
};

class FakeDialogs final : public kiln::DialogService {
public:
    using SaveAnswer = std::function<void(std::optional<std::filesystem::path>)>;
    explicit FakeDialogs(Calls& calls) : calls_(calls) {}
    void message(kiln::MessageBox box, std::function<void(bool)> on_answer) override {
        calls_.add("message [" + box.title + "] " + box.message);
        boxes.push_back(box);
        answers.push_back(std::move(on_answer));
    }
    void save_file(const std::string& title, const std::optional<std::filesystem::path>& folder,
                   const std::optional<std::string>& file_name, const kiln::Window* owner,
                   SaveAnswer on_answer) override {
        calls_.add("save_file title=" + title + " folder=" + (folder ? folder->string() : "-") +
                   " name=" + (file_name ? *file_name : "-") + " owner=" + (owner ? owner->label() : "-"));
        saves.push_back(std::move(on_answer));
    }
    // Answers the oldest save dialog still open.
    void answer_save(std::optional<std::filesystem::path> chosen) {
        auto answer = std::move(saves.front());
        saves.pop_front();
        if (answer) answer(std::move(chosen));
    }
    std::vector<kiln::MessageBox> boxes;
    std::vector<std::function<void(bool)>> answers;
    std::deque<SaveAnswer> saves;

private:
    Calls& calls_;
};

class FakeOpener final : public kiln::OpenerService {
public:
    explicit FakeOpener(Calls& calls) : calls_(calls) {}
    kiln::Status open_url(const std::string& url, const std::optional<std::string>& with) override {
        calls_.add("open " + url + (with ? " with " + *with : ""));
        if (!error.empty()) return kiln::make_error(error);
        return {};
    }
    std::string error;

private:
    Calls& calls_;
};

class FakeApp final : public kiln::AppBackend, public std::enable_shared_from_this<FakeApp> {
public:
    static std::shared_ptr<FakeApp> make() { return std::shared_ptr<FakeApp>(new FakeApp()); }

    const kiln::Config& config() const override { return config_; }
    std::optional<kiln::Window> get_window(std::string_view label) override {
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return std::nullopt;
        return kiln::Window(it->second);
    }
    kiln::Result<kiln::Window> create_window(kiln::WindowOptions options) override {
        calls.add("create_window " + options.label);
        if (!create_error.empty()) return kiln::make_error(create_error);
        created = options;
        return kiln::Window(add_window(options.label));
    }
    void exit(int code) override { calls.add("exit " + std::to_string(code)); }
    void restart() override { calls.add("restart"); }

    // The event loop, faked. Posted work waits for run_pending(); timers
    // wait for advance(), which moves the clock.
    void post(std::function<void()> fn) override { posted_.push_back(std::move(fn)); }
    kiln::TimerHandle set_timeout(std::chrono::milliseconds delay, std::function<void()> fn) override {
        auto t = std::make_shared<Timer>();
        t->due = now_ + delay;
        t->seq = next_seq_++;
        t->fn = std::move(fn);
        timers_.push_back(t);
        return kiln::TimerHandle(t);
    }
    // The work at once, its answer posted.
    void run_in_background(std::function<void()> work, std::function<void()> on_done) override {
        calls.add("run_in_background");
        work();
        post(std::move(on_done));
    }
    // Runs posted work, and work posted meanwhile, until none is left.
    void run_pending() {
        while (!posted_.empty()) {
            auto fn = std::move(posted_.front());
            posted_.pop_front();
            fn();
        }
    }
    // Moves the clock on by d, firing each timer that falls due in order
    // (posted work runs first and after each).
    void advance(std::chrono::milliseconds d) {
        run_pending();
        const auto until = now_ + d;
        for (;;) {
            std::shared_ptr<Timer> next;
            for (const auto& t : timers_)
                if (!t->done && t->due <= until && (!next || std::tie(t->due, t->seq) < std::tie(next->due, next->seq)))
                    next = t;
            if (!next) break;
            now_ = next->due;
            next->done = true;
            auto fn = std::move(next->fn);
            fn();
            run_pending();
        }
        now_ = until;
        std::erase_if(timers_, [](const auto& t) { return t->done; });
    }
    std::chrono::milliseconds now() const { return now_; }
    std::size_t pending_timers() const {
        return static_cast<std::size_t>(std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return !t->done; }));
    }
    kiln::DialogService* dialog() override { return &dialogs; }
    kiln::OpenerService* opener() override { return &opener_; }
    kiln::NotificationService* notification() override { return notification_service; }
    kiln::UpdaterService* updater() override { return updater_service; }
    kiln::NotificationService* notification_service = nullptr;  // a test may install one
    kiln::Status set_menu(kiln::MenuItem menu_bar) override {
        calls.add("set_menu");
        if (!menu_error.empty()) return kiln::make_error(menu_error);
        menu = std::move(menu_bar);
        return {};
    }
    void on_menu_event(kiln::MenuEventHandler handler) override {
        calls.add("on_menu_event");
        menu_handler = std::move(handler);
    }
    kiln::Result<kiln::GlobalShortcutService*> add_global_shortcut(kiln::ShortcutHandler handler) override {
        calls.add("add_global_shortcut");
        if (!shortcut_service_error.empty()) return kiln::make_error(shortcut_service_error);
        shortcut_handler = std::move(handler);
        return &shortcuts;
    }

    std::shared_ptr<FakeWindow> add_window(const std::string& label) {
        auto w = std::make_shared<FakeWindow>(label, weak_from_this(), calls);
        windows_[label] = w;
        return w;
    }
    void remove_window(const std::string& label) {
        windows_.erase(label);
    }
    kiln::AppHandle handle() { return kiln::AppHandle(shared_from_this()); }

    Calls calls;
    FakeDialogs dialogs{calls};
    FakeOpener opener_{calls};
    kiln::Config config_;
    kiln::UpdaterService* updater_service = nullptr;
    std::optional<kiln::MenuItem> menu;
    std::string menu_error;
    kiln::MenuEventHandler menu_handler;
    std::string shortcut_service_error;
    kiln::ShortcutHandler shortcut_handler;
    struct Shortcuts final : kiln::GlobalShortcutService {
        explicit Shortcuts(Calls& c) : calls(c) {}
        void register_shortcut(const std::string& accelerator, std::function<void(kiln::Status)> on_done) override {
            calls.add("register_shortcut " + accelerator);
            on_done(error.empty() ? kiln::Status() : kiln::Status(kiln::make_error(error)));
        }
        Calls& calls;
        std::string error;
    } shortcuts{calls};
    std::string create_error;
    std::optional<kiln::WindowOptions> created;

private:
    struct Timer final : kiln::TimerBackend {
        void cancel() override {
            done = true;
            fn = nullptr;
        }
        std::chrono::milliseconds due{};
        std::uint64_t seq = 0;
        std::function<void()> fn;
        bool done = false;
    };

    FakeApp() = default;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::shared_ptr<Timer>> timers_;
    std::chrono::milliseconds now_{0};
    std::uint64_t next_seq_ = 0;
};

// The flush events the shell raised in the main window's page, and the
// secret each one carries.
inline std::string flush_event_call(std::string_view name) {
    return "main: eval window.dispatchEvent(new CustomEvent('" + std::string(name) + "', ";
}
inline int flush_events(Calls& calls, std::string_view name) {
    const std::string prefix = flush_event_call(name);
    int n = 0;
    for (const auto& call : calls.snapshot())
        if (call.rfind(prefix, 0) == 0) ++n;
    return n;
}
// The secret of the last such event ("" when there was none).
inline std::string last_secret(Calls& calls, std::string_view name) {
    const std::string prefix = flush_event_call(name);
    const std::string key = "nonce: '";
    std::string secret;
    for (const auto& call : calls.snapshot()) {
        if (call.rfind(prefix, 0) != 0) continue;
        const auto at = call.find(key);
        if (at == std::string::npos) continue;
        const auto end = call.find('\'', at + key.size());
        secret = call.substr(at + key.size(), end - at - key.size());
    }
    return secret;
}

// Captures log records for the life of the object.
class LogCapture {
public:
    LogCapture() {
        kiln::logging::set_sink([this](const kiln::Record& r) {
            std::lock_guard l(m_);
            records_.push_back(r);
        });
    }
    ~LogCapture() { kiln::logging::clear_sink(); }
    std::vector<kiln::Record> records() {
        std::lock_guard l(m_);
        return records_;
    }
    // "TARGET LEVEL message" lines, easy to compare.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& r : records())
            out.push_back(r.target + " " + std::string(kiln::level_word(r.level)) + " " + r.message);
        return out;
    }
    void clear() {
        std::lock_guard l(m_);
        records_.clear();
    }

private:
    std::mutex m_;
    std::vector<kiln::Record> records_;
};

}  // namespace fake
