#include "menu.h"

#include <utility>
#include <vector>

#include "capture.h"
#include "flush.h"
#include "kiln/log.h"
#include "kiln/menu.h"
#include "page.h"
#include "nibwright_config.h"
#include "update.h"

namespace nibwright {

namespace {
std::string str(std::string_view s) { return std::string(s); }
}  // namespace

kiln::Status build_menu(kiln::AppHandle app) {
    namespace menu = kiln::menu;
    using kiln::KeyFirst;
    using kiln::StandardKind;

    // What the About box shows.
    kiln::AboutMetadata about;
    const std::string product = str(config::kProductName);
    about.name = product;
    about.version = str(config::version());
    about.copyright = str(config::kCopyright);
    about.website = str(config::kWebsite);

    auto bar = menu::bar({
        menu::submenu("File", true,
                      {menu::command(str(kMenuCapture), "Capture a Thought", true, str(kCaptureAccelerator),
                                     KeyFirst::Application),
                       menu::separator(), menu::standard(StandardKind::Print), menu::separator(),
                       menu::command(str(kMenuQuit), "Quit " + product, true, "CmdOrCtrl+Q", KeyFirst::Application)}),
        menu::submenu("Edit", true,
                      {menu::standard(StandardKind::Undo), menu::standard(StandardKind::Redo), menu::separator(),
                       menu::standard(StandardKind::Cut), menu::standard(StandardKind::Copy),
                       menu::standard(StandardKind::Paste), menu::standard(StandardKind::SelectAll),
                       menu::separator(), menu::command(str(kMenuFind), "&Find\u2026", true, "CmdOrCtrl+F")}),
        menu::submenu("View", true,
                      {menu::command(str(kMenuReload), "Reload", true, "CmdOrCtrl+R"), menu::separator(),
                       menu::standard(StandardKind::ZoomIn), menu::standard(StandardKind::ZoomOut),
                       menu::standard(StandardKind::ActualSize), menu::separator(),
                       menu::command(str(kMenuFullScreen), "Full Screen", true, "F11")}),
        menu::submenu("Window", true,
                      {menu::standard(StandardKind::Minimize), menu::standard(StandardKind::Maximize),
                       menu::separator(), menu::standard(StandardKind::CloseWindow)}),
        menu::submenu("Help", true,
                      {menu::command(str(kMenuHomepage), product + " Website", true),
                       menu::command(str(kMenuCheckUpdates), "Check for Updates\u2026", true), menu::separator(),
                       menu::standard(StandardKind::About, std::move(about))}),
    });
    if (!bar) return bar.error();

    // Install it and listen.
    if (kiln::Status s = app.set_menu(std::move(bar.value())); !s) return s;
    app.on_menu_event(handle_menu_event);
    return {};
}

void handle_menu_event(kiln::AppHandle app, const std::string& id) {
    if (id == kMenuQuit) {
        flush::request_quit(app);
    } else if (id == kMenuReload) {
        flush::request_reload(app);
    } else if (id == kMenuCapture) {
        show_main_window(app);
        dispatch_page_event(app, kCaptureEvent);
    } else if (id == kMenuHomepage) {
        kiln::OpenerService* opener = app.opener();
        kiln::Status s = opener != nullptr ? opener->open_url(str(config::kWebsite), std::nullopt)
                                           : kiln::Status(kiln::make_error("the opener service is not available"));
        if (!s) kiln::logging::error(kMenuTarget, "could not open the website: " + s.error().message);
    } else if (id == kMenuCheckUpdates) {
        check_for_updates(app, true);
    } else if (id == kMenuFullScreen) {
        if (auto window = app.get_window(kMainLabel)) (void)window->toggle_fullscreen();
    } else if (id == kMenuFind) {
        if (auto window = app.get_window(kMainLabel)) (void)window->find_in_page();
    }
}

}  // namespace nibwright
