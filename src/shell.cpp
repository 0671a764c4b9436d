#include "shell.h"

#include <unistd.h>

#include <cstdio>

#include "capture.h"
#include "download.h"
#include "flush.h"
#include "launch.h"
#include "menu.h"
#include "navigation.h"
#include "nibwright_config.h"
#include "page.h"
#include "status_page.h"
#include "update.h"

namespace nibwright {

namespace {
constexpr kiln::Color kBackground{230, 230, 224, 255};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(101);
}
}  // namespace

void run(std::vector<std::string> arguments) {
    kiln::Builder builder;
    builder.single_instance(on_second_launch)
        .logging(kiln::LoggingOptions{.level = kiln::Level::Info})
        .dialog()
        .opener()
        .notification()
        .updater()
        .window_state(kiln::WindowStateOptions{.file_name = ".window-state.json"});
    builder.setup([arguments = std::move(arguments)](kiln::AppHandle app) { return setup(std::move(app), arguments); });
    builder.on_window_event(on_window_event);
    auto app = builder.build(config::make);
    if (!app) die("failed to build " + std::string(config::kProductName) + ": " + app.error().message);
    app->run(on_run_event);
}

kiln::WindowOptions main_window_options(const kiln::AppHandle& app, std::string url) {
    kiln::WindowOptions o;
    o.label = std::string(kMainLabel);
    o.url = std::move(url);
    o.title = std::string(config::kProductName);
    o.inner_size = {1280, 832};
    o.min_inner_size = kiln::LogicalSize{640, 480};
    o.resizable = true;
    o.center = true;
    o.background = kBackground;
    o.zoom_hotkeys = true;
    // The policy keeps its own clone of the handle for as long as the view lives.
    o.on_navigation = [app](const kiln::NavigationRequest& request) { return navigation_policy(app, request); };
    o.on_download = handle_download;
    o.status_page = render_status_page;
    return o;
}

kiln::Status setup(kiln::AppHandle app, const std::vector<std::string>& arguments) {
    const auto asked = launch_address(arguments);
    auto window = app.create_window(main_window_options(app, asked.value_or(config::app_address().url.serialized)));
    if (!window) return window.error();
    if (kiln::Status s = build_menu(app); !s) return s;
    register_capture_shortcut(app);
    tell_if_rolled_back(app);
    check_for_updates(app, false);
    return {};
}

void on_window_event(kiln::Window& window, kiln::WindowEvent& event) {
    switch (event.kind) {
        case kiln::WindowEvent::Kind::CloseRequested:
            // Every way of closing goes through the quit handshake.
            event.prevent_close();
            flush::request_quit(window.app());
            break;
        case kiln::WindowEvent::Kind::ReloadRequested:
            // The page's own Reload, like View > Reload.
            event.prevent_reload();
            flush::request_reload(window.app());
            break;
        case kiln::WindowEvent::Kind::PageGone:
            flush::page_gone();
            break;
        default:
            break;
    }
}

void on_run_event(kiln::AppHandle app, kiln::RunEvent& event) {
    // An exit with a code is the handshake's own follow-up: let it through.
    if (event.kind != kiln::RunEvent::Kind::ExitRequested || event.exit_code) return;
    // The system's (a signal, the session's end): the same road, within a limit.
    event.prevent_exit();
    flush::request_system_quit(app);
}

void on_second_launch(kiln::AppHandle app, std::vector<std::string> args, std::string /*cwd*/) {
    open_later_launch(app, std::move(args));
}

}  // namespace nibwright
