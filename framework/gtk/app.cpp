// The application on GTK: building, the event loop, exit and restart.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/signalfd.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "core/log_service.h"
#include "core/paths.h"
#include "core/posix.h"
#include "core/resource_limits.h"
#include "gtk/desktop/session_bus.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {
constexpr std::string_view kTarget = "kiln";

// A limit the web engine cannot start under: past it, it would abort inside
// itself without a word.
[[noreturn]] void cannot_start(const std::string& problem) {
    log(Level::Error, kTarget, problem);
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
}
}  // namespace

namespace {

std::vector<std::string> read_own_argv() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string cur;
    for (const char c : all) {
        if (c == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) args.push_back(cur);
    return args;
}

std::string read_own_exe() {
    // Kept from the start: after an update replaces the file, /proc/self/exe
    // names the old, deleted one, and a restart must run the new one.
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}
}  // namespace

// ---- AppImpl ----

AppImpl::AppImpl() = default;
AppImpl::~AppImpl() = default;

SessionBus& AppImpl::session_bus() const {
    if (!session_bus_) session_bus_ = std::make_unique<SessionBus>(config_.identity.identifier);
    return *session_bus_;
}

LauncherEntry& AppImpl::launcher_entry() const {
    if (!launcher_entry_) launcher_entry_ = std::make_unique<LauncherEntry>(session_bus(), config_.identity.identifier);
    return *launcher_entry_;
}

ColorScheme& AppImpl::color_scheme() const {
    if (!color_scheme_) color_scheme_ = std::make_unique<ColorScheme>(session_bus());
    return *color_scheme_;
}

std::optional<Window> AppImpl::get_window(std::string_view label) {
    check_loop_thread("get_window");
    const auto it = windows_.find(label);
    if (it == windows_.end() || !it->second->alive()) return std::nullopt;
    return Window(it->second);
}

std::shared_ptr<WindowImpl> AppImpl::window_impl(std::string_view label) {
    const auto it = windows_.find(label);
    if (it == windows_.end() || !it->second->alive()) return nullptr;
    return it->second;
}

std::vector<std::shared_ptr<WindowImpl>> AppImpl::windows() {
    std::vector<std::shared_ptr<WindowImpl>> out;
    for (const auto& [label, w] : windows_) out.push_back(w);
    return out;
}

Result<Window> AppImpl::create_window(WindowOptions options) {
    check_loop_thread("create_window");
    if (windows_.count(options.label) != 0)
        return make_error("a window labelled '" + options.label + "' already exists");
    auto window = std::make_shared<WindowImpl>(weak_from_this(), std::move(options));
    if (Status s = window->build(web_context_); !s) return s.error();
    windows_.emplace(window->label(), window);
    attach_page_calls(*this, *window);
    attach_printing(*window);
    for (auto& service : services_) service->window_created(*this, *window);
    attach_menu(*window);
    if (window->web_view() != nullptr) enable_spell_checking_when_writing(window->web_view(), web_context_);
    window->load();
    return Window(window);
}

void AppImpl::emit_window_event(const std::shared_ptr<WindowImpl>& window, WindowEvent& event) {
    ProbeSpan span("window-event");
    if (window_hook_) {
        Window handle(window);
        window_hook_(handle, event);
    }
}

void AppImpl::window_destroyed(const std::string& label) {
    windows_.erase(label);
    // The last window gone is a request to exit, like any other without a code.
    if (windows_.empty() && !exiting_) request_exit(std::nullopt, false);
}

// Both take effect from the loop itself, after the hook or handler that asked.
void AppImpl::exit(int code) {
    check_loop_thread("exit");
    post_to_loop([self = shared_from_this(), code] { self->request_exit(code, false); });
}

void AppImpl::restart() {
    check_loop_thread("restart");
    post_to_loop([self = shared_from_this()] { self->request_exit(0, true); });
}

void AppImpl::request_exit(std::optional<int> code, bool restart) {
    if (exiting_ || loop_ == nullptr) return;
    RunEvent event;
    event.kind = RunEvent::Kind::ExitRequested;
    event.exit_code = code;
    if (run_hook_) run_hook_(handle(), event);
    if (event.exit_prevented) return;
    exiting_ = true;
    exit_code_ = code.value_or(0);
    restart_ = restart;
    // The loop cannot end inside the one WebKit runs its print dialog in.
    for (auto& [label, window] : windows_)
        if (window->alive()) cancel_frame_print(*window);
    g_main_loop_quit(loop_);
}

void AppImpl::display_lost(const std::string& what) {
    // A service that touched the display after all would come back here.
    static bool lost = false;
    if (std::exchange(lost, true)) _exit(kDisplayLostExitCode);
    const std::string line = what + "; the program ends (exit code " + std::to_string(kDisplayLostExitCode) + ")";
    log(Level::Error, kTarget, line);
    core::StreamWriter(STDERR_FILENO).write_line(line + "\n");
    for (auto& service : services_) service->display_lost(*this);
    _exit(kDisplayLostExitCode);
}

Status AppImpl::start_services() {
    for (auto& service : services_) {
        if (Status s = service->start(*this); !s) return s;
    }
    return {};
}

Status AppImpl::init_toolkit() {
    // The program name is the application identifier: the desktop entry's own
    // name, so launchers match the window by it (the WM_CLASS instance on
    // X11, the app id on Wayland); the class below is the product name.
    g_set_prgname(config_.identity.identifier.c_str());
    g_set_application_name(config_.identity.product_name.c_str());
    session_bus().connect_at_start(startup_watch_.get());
    if (!gtk_init_check(nullptr, nullptr)) {
        // GDK tries the Wayland compositor first, then the X server.
        std::string tried;
        for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
            const char* value = std::getenv(name);
            if (value == nullptr || *value == '\0') continue;
            tried += (tried.empty() ? "" : " or ") + std::string(value);
        }
        return make_error(!tried.empty() ? "cannot open the display " + tried
                                         : std::string("cannot open a display: neither WAYLAND_DISPLAY nor DISPLAY is set"));
    }
    gdk_set_program_class(config_.identity.product_name.c_str());
    watch_display_connection(*this);
    return {};
}

Status AppImpl::start_platform() {
    if (Status s = init_toolkit(); !s) return s;
    // A close request for a window first answers its dialogs as cancelled:
    // GTK drops the request while a modal dialog holds the window's input.
    gdk_event_handler_set(
        +[](GdkEvent* event, gpointer data) {
            if (event->type == GDK_DELETE) {
                for (auto& window : static_cast<AppImpl*>(data)->windows())
                    if (window->alive() && gtk_widget_get_window(GTK_WIDGET(window->gtk_window())) == event->any.window)
                        cancel_dialogs_of(window->gtk_window());
            }
            gtk_main_do_event(event);
        },
        this, nullptr);

    if (auto problem = core::address_space_problem(core::read_address_space_facts(), core::engine_needs(),
                                                   config_.identity.product_name))
        cannot_start(*problem);
    web_context_ = make_web_context(config_.identity);
    install_web_extension(*this);

    if (Status s = give_tls_trust(*this); !s) return s;

    if (const auto& icon = config_.default_window_icon; icon && icon->width > 0 && icon->height > 0 &&
                                                         icon->rgba.size() == static_cast<std::size_t>(icon->width) *
                                                                                  static_cast<std::size_t>(icon->height) * 4) {
        GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height,
                                                      icon->width * 4);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }

    color_scheme().follow();
    attach_downloads(*this);
    attach_page_permissions(*this);
    return {};
}

void AppImpl::refuse_start() {
    const StartRefusal refusal = *refusal_;
    std::fprintf(stderr, "%s\n", refusal.message.c_str());
    std::fflush(stderr);
    // Through the dialog service when the application has one. No loop runs
    // yet and none will: this one shows the box alone (no window, no page,
    // no set-up step) and ends with it.
    if (dialog_ != nullptr && init_toolkit()) {
        loop_ = g_main_loop_new(nullptr, FALSE);
        dialog_->message(MessageBox{refusal.title, refusal.message, MessageKind::Error, std::nullopt, false},
                         [loop = loop_](bool) { g_main_loop_quit(loop); });
        g_main_loop_run(loop_);
    }
    std::fflush(stdout);
    _exit(1);
}

void AppImpl::run(RunEventHook hook) {
    run_hook_ = std::move(hook);
    loop_ = g_main_loop_new(nullptr, FALSE);

    // An exit request without a code. The signals have been blocked since
    // start-up (see quit_signals) and are read here from a signalfd, so nothing
    // runs inside a signal handler.
    const sigset_t signals = core::quit_signals();
    const int sfd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sfd >= 0) {
        g_unix_fd_add(
            sfd, G_IO_IN,
            [](gint fd, GIOCondition, gpointer data) -> gboolean {
                signalfd_siginfo info;
                while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    static_cast<AppImpl*>(data)->request_exit(std::nullopt, false);
                return G_SOURCE_CONTINUE;
            },
            this);
    } else {
        // Without the fd the signals would stay blocked and pending forever.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        log(Level::Warn, kTarget, "quit signals are not handled: " + core::errno_text(errno));
    }

    for (auto& service : services_) service->loop_ready(*this);
    start_stall_probe();

    auto self = shared_from_this();
    post_to_loop([self] {
        if (self->setup_) {
            if (Status s = self->setup_(self->handle()); !s) {
                std::fprintf(stderr, "%s\n", s.error().message.c_str());
                std::fflush(stdout);
                std::fflush(stderr);
                _exit(101);
            }
        }
        // Start-up is done: the loop turns from here on and reads the quit
        // signals itself, with the page's chance to save.
        if (self->startup_watch_) self->startup_watch_->stop();
        // A registration with the portal, asked for during set-up, is the bus's first call.
        self->session_bus().open_gate();
        RunEvent ready;
        ready.kind = RunEvent::Kind::Ready;
        if (self->run_hook_) self->run_hook_(self->handle(), ready);
    });

    g_main_loop_run(loop_);
    stall_probe_loop_ended();

    RunEvent ended;
    ended.kind = RunEvent::Kind::Exit;
    ended.exit_code = exit_code_;
    if (run_hook_) run_hook_(handle(), ended);
    for (auto& service : services_) service->exiting(*this);
    if (launcher_entry_) launcher_entry_->clear_at_exit();
    close_loop();
    for (auto& window : windows()) window->destroy();
    for (auto& service : services_) service->ended(*this);
    std::fflush(stdout);
    std::fflush(stderr);
    stall_probe_mark("exit");

    if (restart_) {
        if (restart_hook_) restart_hook_();
        std::vector<char*> args;
        for (auto& a : argv_) args.push_back(a.data());
        args.push_back(nullptr);
        restore_session_bus_address();
        if (!exe_path_.empty()) execv(exe_path_.c_str(), args.data());
        log(Level::Error, kTarget, "could not restart: " + core::errno_text(errno));
        std::fflush(stdout);
        _exit(1);
    }
    // The worker may still be busy; skip static destructors.
    _exit(exit_code_);
}

}  // namespace kiln::gtk

// ---- Builder and App ----

namespace kiln {

using gtk::AppImpl;
using namespace gtk;

struct Builder::Impl {
    std::shared_ptr<AppImpl> app = std::make_shared<AppImpl>();
};

Builder::Builder() : impl_(std::make_unique<Impl>()) { register_page_operations(*impl_->app); }
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::single_instance(SingleInstanceCallback callback) {
    impl_->app->services_.push_back(make_single_instance_service(std::move(callback)));
    return *this;
}
Builder& Builder::logging(LoggingOptions options) {
    impl_->app->services_.push_back(make_logging_service(options));
    return *this;
}
Builder& Builder::dialog() {
    impl_->app->services_.push_back(make_dialog_service());
    return *this;
}
Builder& Builder::opener() {
    impl_->app->services_.push_back(make_opener_service());
    return *this;
}
Builder& Builder::notification() {
    impl_->app->services_.push_back(make_notification_service(*impl_->app));
    return *this;
}
Builder& Builder::updater() {
    impl_->app->services_.push_back(make_updater_service());
    return *this;
}
Builder& Builder::window_state(WindowStateOptions options) {
    impl_->app->services_.push_back(make_window_state_service(std::move(options)));
    return *this;
}
Builder& Builder::setup(SetupFn fn) {
    impl_->app->setup_ = std::move(fn);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
    impl_->app->window_hook_ = std::move(hook);
    return *this;
}
Builder& Builder::page_call(std::string name, std::string permission, PageCallHandler handler) {
    impl_->app->page_calls_.add(std::move(name), std::move(permission), std::move(handler));
    return *this;
}

namespace {
struct ConfigJob {
    std::function<Config()> make;
    std::optional<Config> config;
    std::string error;
};

void* make_config_thread(void* data) {
    auto* job = static_cast<ConfigJob*>(data);
    try {
        job->config = job->make();
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown error";
    }
    return nullptr;
}

[[noreturn]] void config_failed(const std::string& why) {
    std::fprintf(stderr, "failed to make the application configuration: %s\n", why.c_str());
    std::fflush(stderr);
    _exit(101);
}
}  // namespace

Result<App> Builder::build(std::function<Config()> make_config) {
    // A program started with a standard stream closed would otherwise hand
    // that descriptor to the next file it opens, and write log lines into it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = open("/dev/null", O_RDWR);
            if (opened > 2) close(opened);
        }
    }
    // The quit signals are blocked in every thread from here on and read by
    // the event loop. WebKit's helper processes inherit the mask, so a Ctrl+C
    // or a session's SIGTERM sent to the whole process group cannot kill the
    // page before it has saved; they end when the shell does.
    const sigset_t signals = core::quit_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto& app = *impl_->app;
    app.startup_watch_ = core::StartupWatch::start();
    set_loop_thread();
    app.exe_path_ = read_own_exe();
    app.argv_ = read_own_argv();

    // The configuration is made on a thread with a large stack of its own.
    ConfigJob job{std::move(make_config), std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, make_config_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) config_failed("could not start the configuration thread: " + core::errno_text(rc));
    pthread_join(thread, nullptr);
    if (!job.config) config_failed(job.error);
    app.config_ = std::move(*job.config);

    if (Status s = app.start_services(); !s) return s.error();
    if (app.refusal_) app.refuse_start();
    if (auto problem = core::task_problem(core::read_task_facts(), core::engine_needs(),
                                          app.config_.identity.product_name))
        cannot_start(*problem);
    if (Status s = app.start_platform(); !s) return s.error();
    return App(std::shared_ptr<Impl>(std::move(impl_)));
}

App::App(std::shared_ptr<Builder::Impl> impl) : impl_(std::move(impl)) {}

AppHandle App::handle() const { return impl_->app->handle(); }

void App::run(RunEventHook hook) { impl_->app->run(std::move(hook)); }

}  // namespace kiln
