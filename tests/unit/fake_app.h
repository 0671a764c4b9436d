#pragma once
// A recording fake of the framework's application handle, and a log capture,
// for testing the shell's modules without a display.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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

    std::string fail_all;    // non-empty: every operation fails with this text
    std::string eval_error;  // non-empty: eval fails with this text
    std::string reload_error;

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
    explicit FakeDialogs(Calls& calls) : calls_(calls) {}
    void message(kiln::MessageBox box, std::function<void(bool)> on_answer) override {
        calls_.add("message [" + box.title + "] " + box.message);
        std::lock_guard l(m);
        boxes.push_back(box);
        answers.push_back(std::move(on_answer));
    }
    std::optional<std::filesystem::path> save_file(const std::string& title,
                                                   const std::optional<std::filesystem::path>& folder,
                                                   const std::optional<std::string>& file_name,
                                                   const kiln::Window* owner) override {
        calls_.add("save_file title=" + title + " folder=" + (folder ? folder->string() : "-") +
                   " name=" + (file_name ? *file_name : "-") + " owner=" + (owner ? owner->label() : "-"));
        return save_answer;
    }
    std::optional<std::filesystem::path> save_answer;
    std::mutex m;
    std::vector<kiln::MessageBox> boxes;
    std::vector<std::function<void(bool)>> answers;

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
        std::lock_guard l(m_);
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
    void exit(int code) override {
        calls.add("exit " + std::to_string(code));
        notify();
    }
    void restart() override {
        calls.add("restart");
        notify();
    }
    void spawn(std::function<void()> task) override {
        calls.add("spawn");
        std::thread(std::move(task)).detach();
    }
    kiln::DialogService* dialog() override { return &dialogs; }
    kiln::OpenerService* opener() override { return &opener_; }
    kiln::NotificationService* notification() override { return nullptr; }
    kiln::UpdaterService* updater() override { return updater_service; }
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
        std::lock_guard l(m_);
        windows_[label] = w;
        return w;
    }
    void remove_window(const std::string& label) {
        std::lock_guard l(m_);
        windows_.erase(label);
    }
    kiln::AppHandle handle() { return kiln::AppHandle(shared_from_this()); }

    // Waits until pred holds over the recorded calls, or a generous deadline.
    template <class Pred>
    bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock l(wait_m_);
        return wait_cv_.wait_for(l, limit, [&] { return pred(); });
    }
    void notify() {
        std::lock_guard l(wait_m_);
        wait_cv_.notify_all();
    }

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
        kiln::Status register_shortcut(const std::string& accelerator) override {
            calls.add("register_shortcut " + accelerator);
            if (!error.empty()) return kiln::make_error(error);
            return {};
        }
        Calls& calls;
        std::string error;
    } shortcuts{calls};
    std::string create_error;
    std::optional<kiln::WindowOptions> created;

private:
    FakeApp() = default;
    std::mutex m_;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
    std::mutex wait_m_;
    std::condition_variable wait_cv_;
};

// Polls pred until it holds or a generous deadline passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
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
