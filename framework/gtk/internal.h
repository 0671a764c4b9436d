#pragma once
// Shared inside the GTK backend only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/page_dialogs.h"
#include "core/startup_watch.h"
#include "core/window_state.h"
#include "gtk/desktop/desktop.h"
#include "kiln/app.h"
#include "kiln/page_calls.h"
#include "linux/loop.h"

namespace kiln::os {
class TrialReporter;
}

namespace kiln::gtk {

class AppImpl;
class WindowImpl;

// A service as the backend runs it: started at build time in registration
// order, told about each new window and about the exit.
class Service {
public:
    virtual ~Service() = default;
    // Before the platform starts; must not touch GTK.
    virtual Status start(AppImpl& /*app*/) { return {}; }
    // The event loop is about to run.
    virtual void loop_ready(AppImpl& /*app*/) {}
    virtual void window_created(AppImpl& /*app*/, WindowImpl& /*window*/) {}
    // The event loop has ended; windows still exist.
    virtual void exiting(AppImpl& /*app*/) {}
    // The windows are gone too; the program ends or restarts next.
    virtual void ended(AppImpl& /*app*/) {}
    // The display has gone and the process ends as soon as this returns:
    // what must outlive it is written now, synchronously, from what is
    // already known. Nothing here may talk to the display.
    virtual void display_lost(AppImpl& /*app*/) {}
};

// ---- the event loop (linux/loop.cpp; dialogs in gtk/loop.cpp) ----

using os::check_loop_thread;
using os::close_loop;
using os::post_to_loop;
using os::run_on_worker;
using os::set_loop_thread;
using os::start_timeout;
// Shows the dialog and hands its response to on_response once, with the
// dialog still there to read, then destroys it. A dialog destroyed before it
// answered (the program is ending) answers GTK_RESPONSE_NONE, without a
// dialog. No loop of its own runs.
void present_dialog(GtkWidget* dialog, std::function<void(GtkDialog* dialog, int response)> on_response);
// A dialog that something else shows and answers, in a loop of its own
// (WebKit's print dialog for a frame): from now on cancel_dialogs_of answers
// it too, and the application's menu keys reach through it as through ours.
void adopt_dialog(GtkWidget* dialog);
// Answers, as cancelled, every dialog of present_dialog's and every adopted
// one that belongs to the window (modal to it, or to no window at all). A
// close request or a menu command of the window goes through them this way:
// a modal dialog holds every input of the window, the close button's
// included.
void cancel_dialogs_of(GtkWindow* window);
// The same for one of those dialogs.
void cancel_dialog(GtkWidget* dialog);
// The menu item of the application's own command bound to the key in the
// window (in any window with a menu when `window` is null), and that window.
struct MenuCommand {
    GtkWidget* item = nullptr;
    GtkWindow* window = nullptr;
};
std::optional<MenuCommand> menu_command_for_key(GtkWindow* window, const GdkEventKey* event);
// The same among the commands whose key acts before the page sees it.
std::optional<MenuCommand> menu_command_before_page(GtkWindow* window, const GdkEventKey* event);

// ---- a session bus left out at start-up (desktop/session_bus.cpp) ----

// The address left out (empty: it came from the runtime folder), if one was.
const std::optional<std::string>& session_bus_given_up();
// Puts the environment back as it came, for a restart.
void restore_session_bus_address();

// ---- the display (display.cpp) ----

enum class DisplayKind { NoDisplay, X11, Wayland, Other };
DisplayKind display_kind();
// Wayland only: the compositor announces the global `interface`.
bool compositor_offers(const char* interface);
// X11 only: the X server offers direct rendering (DRI3, DRI2 or NV-GLX), as
// servers on a GPU do; Xvfb and remote servers offer none. One round trip.
bool x_server_offers_direct_rendering();
// From here on, losing the display's connection (the X server or the
// Wayland compositor gone) ends the program through app.display_lost, not
// through GDK's silent exit. On Wayland this installs the program's GLib
// log writer, of which there can be only one.
void watch_display_connection(AppImpl& app);

// ---- how web views draw (rendering.cpp) ----

void apply_rendering_choice(WebKitSettings* settings);

// ---- bringing a window forward for another program (activation.cpp) ----

// A launcher's or the desktop's permission to raise a window; either may be empty.
struct ActivationTokens {
    std::string activation_token;  // xdg-activation (Wayland)
    std::string startup_id;        // startup notification (X11)
};
// Runs fn with the tokens held for the first window it presents.
void with_activation(ActivationTokens tokens, const std::function<void()>& fn);
// gtk_window_present, with the held permission if there is one.
void present_with_activation(GtkWindow* window);

// Development builds: records the event loop's stalls (see gtk/loop.cpp).
void start_stall_probe();
void stall_probe_mark(const char* what);
void stall_probe_loop_ended();
// Development builds: a stretch of the loop's time spent in the framework's
// and the application's own code (`what` names it), recorded by the stall
// probe when it lasts 1 ms or more, so that a stall can be told ours or
// the toolkit's. Nothing in other builds.
class ProbeSpan {
public:
#ifdef KILN_STALL_PROBE
    explicit ProbeSpan(const char* what);
    ~ProbeSpan();
    ProbeSpan(const ProbeSpan&) = delete;
    ProbeSpan& operator=(const ProbeSpan&) = delete;

private:
    const char* what_;
    long long start_;
#else
    explicit ProbeSpan(const char*) {}
#endif
};
// Development builds: the window's drawing (its frame clock's paint phase) as
// spans of the probe's.
void stall_probe_watch_drawing(GtkWidget* toplevel);

// ---- the configured certificate trust (tls_trust.cpp) ----

class GivenTrust;
// Gives WebKit the configured certificate for its hosts, and gives it again
// to each network process that replaces one that ended.
Status give_tls_trust(AppImpl& app);
// A request for `uri` was refused for `certificate`. When that is the trusted
// certificate of a trusted host, the network process lost the trust (it was
// replaced): it is given again, and true.
bool renew_lost_tls_trust(AppImpl& app, const char* uri, GTlsCertificate* certificate);
bool has_tls_trust(const AppImpl& app);

class AppImpl final : public AppBackend, public std::enable_shared_from_this<AppImpl> {
public:
    AppImpl();
    ~AppImpl() override;

    // AppBackend
    const Config& config() const override { return config_; }
    std::optional<Window> get_window(std::string_view label) override;
    Result<Window> create_window(WindowOptions options) override;
    void exit(int code) override;
    void restart() override;
    void post(std::function<void()> fn) override { post_to_loop(std::move(fn)); }
    TimerHandle set_timeout(std::chrono::milliseconds delay, std::function<void()> fn) override;
    void run_in_background(std::function<void()> work, std::function<void()> on_done) override;
    DialogService* dialog() override { return dialog_; }
    OpenerService* opener() override { return opener_; }
    NotificationService* notification() override { return notification_; }
    UpdaterService* updater() override { return updater_; }
    Status set_menu(MenuItem menu_bar) override;
    void on_menu_event(MenuEventHandler handler) override;
    Result<GlobalShortcutService*> add_global_shortcut(ShortcutHandler handler) override;

    AppHandle handle() { return AppHandle(shared_from_this()); }

    void emit_window_event(const std::shared_ptr<WindowImpl>& window, WindowEvent& event);
    void window_destroyed(const std::string& label);
    void request_exit(std::optional<int> code, bool restart);
    // The display's connection is gone: says so in the log and on standard
    // error, lets each service save what it must, and ends the process with
    // kDisplayLostExitCode. Runs inside the display library's error handler,
    // which must not be returned to.
    [[noreturn]] void display_lost(const std::string& what);
    static constexpr int kDisplayLostExitCode = 1;
    std::vector<std::shared_ptr<WindowImpl>> windows();

    // Building and running.
    Status start_services();
    // The program name, the session bus (bounded) and GTK.
    Status init_toolkit();
    Status start_platform();
    [[noreturn]] void run(RunEventHook hook);

    // Start-up cannot go on (an instance runs but does not answer): the user
    // gets a box saying so, and the program ends with status 1. Nothing else
    // is set up; the box runs on a loop of its own, the only one there is.
    struct StartRefusal {
        std::string title;
        std::string message;
    };
    std::optional<StartRefusal> refusal_;
    [[noreturn]] void refuse_start();
    // Reads the quit signals until the event loop takes over.
    std::unique_ptr<core::StartupWatch> startup_watch_;

    Config config_;
    std::vector<std::unique_ptr<Service>> services_;
    SetupFn setup_;
    WindowEventHook window_hook_;
    RunEventHook run_hook_;
    DialogService* dialog_ = nullptr;
    OpenerService* opener_ = nullptr;
    NotificationService* notification_ = nullptr;
    UpdaterService* updater_ = nullptr;
    // What pages may call (page_calls.cpp): the framework's own operations
    // and the shell's, one registry.
    PageCallRegistry page_calls_;
    // The window of that label, alive, or null.
    std::shared_ptr<WindowImpl> window_impl(std::string_view label);

    // The menu bar (menu.cpp): builds or replaces the window's menu bar
    // from the installed menu.
    void attach_menu(WindowImpl& window);
    std::optional<MenuItem> menu_;
    MenuEventHandler menu_handler_;
    // The global-shortcut service (desktop/shortcut_x11.cpp), once added.
    std::unique_ptr<GlobalShortcutService> shortcuts_;
    // The program's one connection to the session bus, and the desktop's
    // services on it that are no Service of their own (desktop/); made on
    // first use, once the configuration is in place.
    SessionBus& session_bus() const;
    LauncherEntry& launcher_entry() const;
    ColorScheme& color_scheme() const;
    WebKitWebContext* web_context_ = nullptr;
    std::shared_ptr<GivenTrust> tls_trust_;
    // This process holds the single-instance guard: no other instance runs.
    bool single_instance_ = false;
    // The origins the web process extension lets main frames load documents
    // from (normalised); empty while it stops no main-frame request (no list,
    // or no extension).
    std::vector<std::string> extension_origins_;
    std::string exe_path_;
    std::vector<std::string> argv_;
    // Runs in place of the plain restart once the loop has ended and state is
    // saved (the updater's trial start); returns only when it could not.
    std::function<void()> restart_hook_;
    int exit_code() const { return exit_code_; }
    bool restarting() const { return restart_; }

private:
    mutable std::unique_ptr<SessionBus> session_bus_;
    mutable std::unique_ptr<LauncherEntry> launcher_entry_;
    mutable std::unique_ptr<ColorScheme> color_scheme_;
    std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows_;
    GMainLoop* loop_ = nullptr;
    int exit_code_ = 0;
    bool restart_ = false;
    bool exiting_ = false;
};

class WindowImpl final : public WindowBackend, public std::enable_shared_from_this<WindowImpl> {
public:
    WindowImpl(std::weak_ptr<AppImpl> app, WindowOptions options);
    ~WindowImpl() override;

    const std::string& label() const override { return options_.label; }
    AppHandle app() const override;
    std::shared_ptr<AppImpl> app_impl() const { return app_.lock(); }
    Status show() override;
    Status unminimize() override;
    Status set_focus() override;
    Status minimize() override;
    Status maximize() override;
    Status request_close() override;
    Status eval(const std::string& script) override;
    Status reload() override;
    Status load_url(const std::string& url) override;
    bool page_can_answer() const override;
    Status toggle_fullscreen() override;
    Status find_in_page() override;
    void ask_to_close(CloseQuestion question, std::function<void(CloseAnswer)> on_answer) override;
    void stop_asking_to_close() override;

    Status build(WebKitWebContext* context);
    void load();
    void destroy();
    GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
    WebKitWebView* web_view() const { return view_; }
    GtkBox* box() const { return GTK_BOX(box_); }
    const WindowOptions& options() const { return options_; }
    bool alive() const { return !destroyed_; }
    // The web view's zoom one step in (+1) or out (-1), or back to 100% (0).
    void zoom(int direction);
    // Ctrl +/-/0 with zoom_hotkeys: the zoom changed.
    bool zoom_key(const GdkEventKey* event);

    // The window's geometry when last neither maximised nor full screen.
    core::NormalGeometry normal_geometry;
    // Where the window manager last put the window and at which size,
    // whatever its state: what is known without asking the display.
    std::optional<core::Rect> last_configured;
    bool maximized = false;
    bool fullscreen = false;
    bool page_fullscreen = false;  // the full screen is the page's, not the window's
    bool iconified = false;
    bool start_hidden = false;  // the saved state says the window was hidden
    // The page's own print and download requests (page_dialogs.cpp).
    core::PageDialogGate page_dialogs;

private:
    // Checks the thread, then whether the window still exists.
    Status usable(const char* operation) const;
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_scroll(GtkWidget*, GdkEventScroll*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static gboolean on_page_fullscreen(WebKitWebView*, gpointer self);
    static gboolean on_page_fullscreen_left(WebKitWebView*, gpointer self);

    std::weak_ptr<AppImpl> app_;
    WindowOptions options_;
    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool destroyed_ = false;

    friend class AppImpl;
    friend void attach_downloads(AppImpl& app);
};

// Services of this backend.
std::unique_ptr<Service> make_single_instance_service(SingleInstanceCallback callback);
std::unique_ptr<Service> make_logging_service(LoggingOptions options);
std::unique_ptr<Service> make_window_state_service(WindowStateOptions options);
std::unique_ptr<Service> make_dialog_service();
// The updates (linux/updater.h) as a service (updater_service.cpp).
std::unique_ptr<Service> make_updater_service();
// What the new version's first window shows during its trial start, told
// to the reporter (update_trial_window.cpp).
void watch_trial_window(const std::shared_ptr<os::TrialReporter>& reporter, WindowImpl& window,
                        const std::string& home_origin);

void attach_downloads(AppImpl& app);
// The web context over the application's private data folders (website_data.cpp).
WebKitWebContext* make_web_context(const Identity& identity);
// The framework's own page operations, in the application's registry.
void register_page_operations(AppImpl& app);
void attach_page_permissions(AppImpl& app);
void attach_page_calls(AppImpl& app, WindowImpl& window);
void attach_navigation(WindowImpl& window);
// The web process extension, written out and given to the web context
// before anything loads (web_extension.cpp).
void install_web_extension(AppImpl& app);
// Whether the document the window shows now may call `operation`.
bool page_granted(AppImpl& app, WindowImpl& window, std::string_view operation);
// The page's context menu (context_menu.cpp).
void attach_context_menu(WindowImpl& window);
// Status pages, reloads after the page's process ended, retries of an
// address that did not answer (view_health.cpp).
void attach_view_health(WindowImpl& window);
// While a status page stands in for the page, or the page is gone, a reload
// loads the content again: true when that was done here.
bool view_health_reload(WindowImpl& window);
bool view_health_page_can_answer(const WindowImpl& window);
// Whether the page still answers (page_watch.cpp): a bar in the window
// when it has not for a while, with Wait and Reload.
void attach_page_watch(WindowImpl& window);
// Reloads the page once it answers a probe; one that does not answer within
// a second has its process ended, and the healing loads it again. False
// when the window has no watch.
bool page_watch_reload(WindowImpl& window);
// WebKit holds the page in a dialog it runs inside the page's request (its
// print dialog for a frame), and when it lets go: not silent meanwhile.
void page_watch_page_held(WindowImpl& window, bool held);
// The user's input on the view and the page's frames, for the page's own
// print and download requests (page_dialogs.cpp).
void attach_page_dialogs(WindowImpl& window);
// The download's address was just answered as a frame's document.
bool download_from_frame(WindowImpl& window, const std::string& uri);
// A status page of the window's own is on its way (it commits as about:blank).
bool view_health_own_page_pending(const WindowImpl& window);
// The window shows its own page because its address cannot be reached.
bool view_health_shows_unreachable(const WindowImpl& window);
// Asking the page whether it may be closed (close.cpp).
void attach_close_asking(WindowImpl& window);
void ask_page_to_close(WindowImpl& window, CloseQuestion question, std::function<void(CloseAnswer)> on_answer);
void stop_asking_page_to_close(WindowImpl& window);
// The page's leave confirmation while it is being asked: shown as the
// question, and true. False for any other dialog.
bool close_asking_takes(WebKitWebView* view, WebKitScriptDialog* dialog);
// Spelling (spelling.cpp): the checker on, in the user's languages.
void enable_spell_checking(WebKitWebContext* context);
// The same, once the writer is in an editable field of the first view and
// has paused (once per program).
void enable_spell_checking_when_writing(WebKitWebView* view, WebKitWebContext* context);
// Keys go to the page first (page_keys.cpp): the window's own keys act
// when the page leaves them.
void attach_page_keys(WindowImpl& window);
// A key press that may be the window's (with Control, Alt or Super, or a
// function key): the user's input to the page only once the page kept it.
bool window_key(const GdkEventKey* event);
// The find bar (find_bar.cpp), made when first shown.
void show_find_bar(WindowImpl& window);
// A key of the open find bar's pressed in the page (F3, Ctrl+G and their
// Shift forms): the bar moved to the next or previous match.
bool find_bar_key(WindowImpl& window, const GdkEventKey* event);
// Printing (print.cpp): the page's own print requests, and the print
// dialog for the window's page.
void attach_printing(WindowImpl& window);
void print_page(WindowImpl& window);
// WebKit's print dialog for a frame of the window's page, if it is open,
// answered as cancelled: the page runs nothing while it is open.
void cancel_frame_print(WindowImpl& window);

}  // namespace kiln::gtk
