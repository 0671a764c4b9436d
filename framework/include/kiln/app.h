#pragma once
// The application: builder, running application, cloneable handles to it and
// to its windows.
//
// Threads. The event loop's thread owns every window, web view, dialog and
// timer. Every operation here, on windows and services too, is an event-loop
// operation: call it from the set-up step, a hook, a handler or a callback
// the framework makes, all of which run on that thread. Development builds
// stop the program at a call from any other thread. The one exception is
// AppHandle::post, which is safe from anywhere. Nothing here waits for
// anything outside the program: what takes time answers through a callback,
// later, on the event loop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kiln/config.h"
#include "kiln/log.h"
#include "kiln/menu.h"
#include "kiln/page_calls.h"
#include "kiln/result.h"
#include "kiln/services.h"
#include "kiln/updater.h"
#include "kiln/url.h"
#include "kiln/view_status.h"

namespace kiln {

class AppHandle;
class Window;

struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct DownloadEvent {
    enum class Kind { Requested, Finished };
    // How a finished download ended.
    enum class Outcome {
        // The whole body arrived: its length was promised and met, or it
        // came from inside the web view (blob:, data:).
        Complete,
        // The body ended without an error, but nothing says it was whole:
        // the server sent no length, or an encoded one. A connection cut
        // between two pieces of such a body looks the same.
        Unconfirmed,
        Failed,
        // Refused by the handler, or cancelled by the user from the window.
        Cancelled,
    };
    Kind kind = Kind::Requested;
    std::string url;  // serialised
    // Requested: the destination the web view proposes (folder and suggested
    // name); the handler may replace it. Finished: where the data went.
    std::filesystem::path destination;
    // Requested only: the longest file name, in bytes, the web view can
    // write the data to (it adds to the name while it writes).
    std::size_t name_max = 255;
    // Finished only.
    Outcome outcome = Outcome::Failed;
    // Finished, Failed only: why the data cannot be written where the
    // handler asked, when asking again for the same place would fail the
    // same way; empty for other failures.
    std::string problem;
    // Finished only: the window had the keyboard focus when it finished.
    bool window_active = false;
    // Tells one download from another with the same URL: the same value in
    // both reports of a download, never reused while the process lives.
    std::uint64_t id = 0;
};

// The handler's answer about one download.
struct DownloadAnswer {
    // Requested: where the web view writes the data (an absolute path; a
    // file already there is replaced); nothing refuses the download.
    // Finished: where the data now is; nothing when it was not kept.
    std::optional<std::filesystem::path> file;
    // Requested: the file the user knows the download as (the window's
    // downloads list shows its name while the data arrives); empty: `file`.
    std::filesystem::path shown_as;
    // Finished: a line the downloads list shows with it (empty: none).
    std::string note;
};

// The frame a navigation happens in.
enum class NavigationFrame {
    Main,
    Sub,
    // Not known before the load starts: the web view's navigation decision
    // does not say (WebKitGTK's carries no frame).
    Unknown,
};

struct NavigationRequest {
    Url target;
    NavigationFrame frame = NavigationFrame::Unknown;
    // A request for a new window (a link with a target, window.open). The
    // window has one view: Allow loads the target in it at once; a handler
    // that wants to load it later answers Cancel and calls Window::load_url.
    bool new_window = false;
};

enum class NavigationVerdict {
    Allow,
    Cancel,
    // Only for an Unknown frame. The load starts; if it is the main frame's,
    // the handler is asked again with Main before anything of it is shown,
    // and that answer holds. Its request reaches the server only when its
    // origin is one of Config::main_frame_origins (without that list, always).
    // An about: document has nothing to ask about before it shows: a page
    // that guards itself ("beforeunload") is kept unless the handler allows
    // it in the main frame, and one that shows all the same is asked about
    // then and, refused, gives way at once to the last document the handler
    // allowed there. In a sub-frame it goes ahead as the web view can: web
    // content loads, a scheme the view cannot load fails without a trace.
    LoadInSubFrame,
};

using NavigationHandler = std::function<NavigationVerdict(const NavigationRequest& request)>;
// The answer about a download, given once; later calls change nothing.
using DownloadDecision = std::function<void(DownloadAnswer answer)>;
// Requested: answer through `decide`, at once or later (after a dialog, say);
// a decision dropped without being called refuses the download, and one that
// comes after the download has ended changes nothing. Finished (exactly once
// per download, also after a failure or a refusal): say through `decide`
// where the data now is, for the window's downloads list; dropped unanswered,
// the list shows the download as not saved.
using DownloadHandler = std::function<void(Window& window, const DownloadEvent& event, DownloadDecision decide)>;

struct WindowOptions {
    std::string label;
    std::string url;  // external URL the web view loads
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalSize> max_inner_size;
    bool resizable = true;
    bool center = false;
    std::optional<Color> background;  // window and web view
    bool zoom_hotkeys = false;        // Ctrl +/-/0 and Ctrl+wheel
    NavigationHandler on_navigation;
    DownloadHandler on_download;
    // The page shown when the content cannot be (see kiln/view_status.h).
    // Without it the web view shows its own one-line errors.
    StatusPageRenderer status_page;
};

struct WindowEvent {
    enum class Kind {
        CloseRequested,
        // The web view's own Reload (its context menu). Without
        // prevent_reload() the page reloads at once.
        ReloadRequested,
        // The page's process ended: the page can no longer answer. The
        // window loads its content again by itself, within limits.
        PageGone,
        Destroyed,
        Other,
    };
    Kind kind = Kind::Other;

    void prevent_close() { close_prevented = true; }
    bool close_prevented = false;
    void prevent_reload() { reload_prevented = true; }
    bool reload_prevented = false;
};

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit };
    Kind kind = Kind::Ready;
    std::optional<int> exit_code;  // ExitRequested: absent for a request without a code

    void prevent_exit() { exit_prevented = true; }
    bool exit_prevented = false;
};

// The question shown when a page asked whether it may be closed guards
// itself (its "beforeunload" asks): the application's words. An underscore
// in a button's label marks its access key.
struct CloseQuestion {
    std::string title;
    std::string message;
    std::string leave_button;
    std::string stay_button;  // the default
};

enum class CloseAnswer {
    // The page let go: it has no guard, it could not answer (no page, its
    // process ended or does not respond), or the user chose to leave.
    Close,
    // The user chose to stay on the page.
    Stay,
};

// A pending main-loop timer; see AppHandle::set_timeout.
class TimerBackend {
public:
    virtual ~TimerBackend() = default;
    virtual void cancel() = 0;
};

class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<TimerBackend> backend) : b_(std::move(backend)) {}
    // The timer will not fire. Harmless once it has fired, or twice.
    // Dropping the handle does not cancel the timer.
    void cancel() {
        if (b_) b_->cancel();
    }

private:
    std::shared_ptr<TimerBackend> b_;
};

// What a window handle talks to. The backend implements it; tests fake it.
class WindowBackend {
public:
    virtual ~WindowBackend() = default;
    virtual const std::string& label() const = 0;
    virtual AppHandle app() const = 0;
    virtual Status show() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    virtual Status minimize() = 0;
    virtual Status maximize() = 0;
    virtual Status request_close() = 0;  // the same request as the close button
    // Queues a script in the web view; answers at once. The script's result
    // and exceptions are not reported. A page that waits in a frame's print
    // dialog, where it can run nothing, has the dialog cancelled first.
    virtual Status eval(const std::string& script) = 0;
    // Reloads the page; while the window shows a status page instead, loads
    // its content again.
    virtual Status reload() = 0;
    // Loads the address in the web view; the navigation handler judges it.
    virtual Status load_url(const std::string& url) = 0;
    // Whether a page is there to hear an event and answer it: not before the
    // first page has been shown, not while a status page stands in for it,
    // not once the page's process has ended.
    virtual bool page_can_answer() const = 0;
    // The window's own full screen, on or off. Full screen that a page asked
    // for is the page's and is not kept in the window's saved state.
    virtual Status toggle_fullscreen() = 0;
    // Opens the window's find bar over the page and puts the keyboard in it
    // (its text selected, when it is open already). The bar searches the
    // page as the user types; Escape closes it and gives the keyboard back
    // to the page.
    virtual Status find_in_page() = 0;
    // Asks the page whether it may be closed, as a browser does before it
    // closes a page: the page's "beforeunload" runs and, when it asks, the
    // user gets `question`, modal to the window. on_answer gets the answer
    // once, later, on the event loop, never from inside this call. A page
    // that neither lets go nor asks within moments is taken as letting go.
    // Asked again while it is being asked, the page's one answer goes to
    // both. Nothing is closed here: that is the caller's to do.
    virtual void ask_to_close(CloseQuestion question, std::function<void(CloseAnswer)> on_answer) = 0;
    // Ends the asking at once, as if the page had let go: the question, if it
    // is shown, goes away, and the pending answers are never given.
    virtual void stop_asking_to_close() = 0;
};

class Window {
public:
    explicit Window(std::shared_ptr<WindowBackend> backend) : b_(std::move(backend)) {}

    const std::string& label() const { return b_->label(); }
    AppHandle app() const;
    Status show() { return b_->show(); }
    Status unminimize() { return b_->unminimize(); }
    Status set_focus() { return b_->set_focus(); }
    Status minimize() { return b_->minimize(); }
    Status maximize() { return b_->maximize(); }
    Status request_close() { return b_->request_close(); }
    Status eval(const std::string& script) { return b_->eval(script); }
    Status reload() { return b_->reload(); }
    Status load_url(const std::string& url) { return b_->load_url(url); }
    bool page_can_answer() const { return b_->page_can_answer(); }
    Status toggle_fullscreen() { return b_->toggle_fullscreen(); }
    Status find_in_page() { return b_->find_in_page(); }
    void ask_to_close(CloseQuestion question, std::function<void(CloseAnswer)> on_answer) {
        b_->ask_to_close(std::move(question), std::move(on_answer));
    }
    void stop_asking_to_close() { b_->stop_asking_to_close(); }

    WindowBackend& backend() const { return *b_; }

private:
    std::shared_ptr<WindowBackend> b_;
};

// The id of an activated menu item.
using MenuEventHandler = std::function<void(AppHandle app, const std::string& id)>;
// A registered global shortcut was pressed or released.
using ShortcutHandler = std::function<void(AppHandle app, const std::string& shortcut, ShortcutState state)>;

// What an application handle talks to. The backend implements it; tests fake it.
class AppBackend {
public:
    virtual ~AppBackend() = default;
    virtual const Config& config() const = 0;
    virtual std::optional<Window> get_window(std::string_view label) = 0;
    virtual Result<Window> create_window(WindowOptions options) = 0;
    // Asks for an exit with a code; the run-event hook sees the request.
    virtual void exit(int code) = 0;
    // Exits the event loop, saves state, then starts the program anew.
    virtual void restart() = 0;

    // Runs fn on the event loop, after what is running there now. The one
    // operation that may be called from any thread. Dropped, without a word,
    // once the event loop has ended.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn on the event loop once, after the delay, unless cancelled first.
    virtual TimerHandle set_timeout(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    // Runs work on the framework's one worker thread (made when first needed),
    // one job after another, then on_done on the event loop. For work that
    // keeps a processor busy (checking a large file's signature); work that
    // waits for something outside belongs to an asynchronous API instead.
    // Work must not touch windows or services. When work throws, the error
    // is logged and on_done does not run.
    virtual void run_in_background(std::function<void()> work, std::function<void()> on_done) = 0;

    virtual DialogService* dialog() = 0;
    virtual OpenerService* opener() = 0;
    virtual NotificationService* notification() = 0;
    virtual UpdaterService* updater() = 0;

    // Installs the menu bar for every window, now and later.
    virtual Status set_menu(MenuItem menu_bar) = 0;
    // One handler for the whole application.
    virtual void on_menu_event(MenuEventHandler handler) = 0;
    // Adds the global-shortcut service to the running application.
    virtual Result<GlobalShortcutService*> add_global_shortcut(ShortcutHandler handler) = 0;
};

// Cloneable handle to the running application.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppBackend> backend) : b_(std::move(backend)) {}

    const Config& config() const { return b_->config(); }
    std::optional<Window> get_window(std::string_view label) const { return b_->get_window(label); }
    Result<Window> create_window(WindowOptions options) const { return b_->create_window(std::move(options)); }
    void exit(int code) const { b_->exit(code); }
    void restart() const { b_->restart(); }

    void post(std::function<void()> fn) const { b_->post(std::move(fn)); }
    TimerHandle set_timeout(std::chrono::milliseconds delay, std::function<void()> fn) const {
        return b_->set_timeout(delay, std::move(fn));
    }
    // work() on the worker thread, then on_done(its result) on the event loop.
    template <class Work, class Done>
    void run_in_background(Work work, Done on_done) const {
        using T = std::invoke_result_t<Work&>;
        if constexpr (std::is_void_v<T>) {
            b_->run_in_background(std::move(work), std::move(on_done));
        } else {
            auto result = std::make_shared<std::optional<T>>();
            b_->run_in_background([work = std::move(work), result]() mutable { result->emplace(work()); },
                                  [on_done = std::move(on_done), result]() mutable { on_done(std::move(**result)); });
        }
    }

    DialogService* dialog() const { return b_->dialog(); }
    OpenerService* opener() const { return b_->opener(); }
    NotificationService* notification() const { return b_->notification(); }
    UpdaterService* updater() const { return b_->updater(); }
    Status set_menu(MenuItem menu_bar) const { return b_->set_menu(std::move(menu_bar)); }
    void on_menu_event(MenuEventHandler handler) const { b_->on_menu_event(std::move(handler)); }
    Result<GlobalShortcutService*> add_global_shortcut(ShortcutHandler handler) const {
        return b_->add_global_shortcut(std::move(handler));
    }

    AppBackend& backend() const { return *b_; }
    explicit operator bool() const { return static_cast<bool>(b_); }

private:
    std::shared_ptr<AppBackend> b_;
};

inline AppHandle Window::app() const { return b_->app(); }

// ---- building and running ----

// A later launch of the program: its command line (the program's name
// first) and working folder. Runs on the event loop; a window it brings
// forward may take the focus with the launcher's permission.
using SingleInstanceCallback =
    std::function<void(AppHandle app, std::vector<std::string> args, std::string cwd)>;
using SetupFn = std::function<Status(AppHandle app)>;
using WindowEventHook = std::function<void(Window& window, WindowEvent& event)>;
using RunEventHook = std::function<void(AppHandle app, RunEvent& event)>;

struct LoggingOptions {
    Level level = Level::Info;
    std::uint64_t max_file_size = 40000;
    bool to_stdout = true;
    bool to_file = true;
};

struct WindowStateOptions {
    std::string file_name = ".window-state.json";
};

class App;

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Services start in the order they are registered.
    Builder& single_instance(SingleInstanceCallback callback);
    Builder& logging(LoggingOptions options);
    Builder& dialog();
    Builder& opener();
    Builder& notification();
    Builder& updater();
    Builder& window_state(WindowStateOptions options);

    Builder& setup(SetupFn fn);
    Builder& on_window_event(WindowEventHook hook);
    // An operation pages may call (see kiln/page_calls.h), beside the
    // framework's own; one of their names replaces it.
    Builder& page_call(std::string name, std::string permission, PageCallHandler handler);

    // Makes the configuration on a thread of its own (8 MiB stack) and waits
    // for it; a failure there ends the process with code 101. Then starts the
    // services and the platform.
    Result<App> build(std::function<Config()> make_config);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class App {
public:
    explicit App(std::shared_ptr<Builder::Impl> impl);
    AppHandle handle() const;
    // Runs the event loop until an exit goes through; never returns.
    [[noreturn]] void run(RunEventHook hook);

private:
    std::shared_ptr<Builder::Impl> impl_;
};

}  // namespace kiln
