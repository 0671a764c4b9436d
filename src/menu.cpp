#include "menu.h"

#include <utility>
#include <vector>

#include "flush.h"
#include "kiln/log.h"
#include "kiln/menu.h"
#include "lib.h"
#include "nibwright_config.h"
#include "update.h"

namespace nibwright {

namespace {
constexpr std::string_view kCaptureEvent = "nibwright:capture";

std::string str(std::string_view s) { return std::string(s); }
}  // namespace

kiln::Status build_menu(kiln::AppHandle app) {
    namespace menu = kiln::menu;
    using kiln::StandardKind;

    // 1. The shell's own commands.
    auto check_updates = menu::command(str(kMenuCheckUpdates), "Check for Updates\u2026", true);
    if (!check_updates) return check_updates.error();
    auto reload = menu::command(str(kMenuReload), "Reload", true, "CmdOrCtrl+R");
    if (!reload) return reload.error();
    auto homepage = menu::command(str(kMenuHomepage), "Nibwright Website", true);
    if (!homepage) return homepage.error();
    auto quit = menu::command(str(kMenuQuit), "Quit Nibwright", true, "CmdOrCtrl+Q");
    if (!quit) return quit.error();
    auto capture = menu::command(str(kMenuCapture), "Capture a Thought", true, "CmdOrCtrl+Alt+Shift+O");
    if (!capture) return capture.error();

    // 2. What the About box shows.
    kiln::AboutMetadata about;
    about.name = "Nibwright";
    about.version = str(config::version());
    about.copyright = str(config::kCopyright);
    about.website = str(config::kWebsite);

    // Collects entries until the first failure, which is kept unchanged.
    std::optional<kiln::Error> failed;
    auto entries = [&failed](std::initializer_list<kiln::Result<kiln::MenuItem>*> items) {
        std::vector<kiln::MenuItem> out;
        for (auto* item : items) {
            if (failed) break;
            if (!*item) {
                failed = item->error();
                break;
            }
            out.push_back(std::move(item->value()));
        }
        return out;
    };

    // 3. Edit.
    auto undo = menu::standard(StandardKind::Undo);
    auto redo = menu::standard(StandardKind::Redo);
    auto edit_sep = menu::separator();
    auto cut = menu::standard(StandardKind::Cut);
    auto copy = menu::standard(StandardKind::Copy);
    auto paste = menu::standard(StandardKind::Paste);
    auto select_all = menu::standard(StandardKind::SelectAll);
    auto edit_entries = entries({&undo, &redo, &edit_sep, &cut, &copy, &paste, &select_all});
    if (failed) return *failed;
    auto edit = menu::submenu("Edit", true, std::move(edit_entries));
    if (!edit) return edit.error();

    // 4. Window.
    auto minimize = menu::standard(StandardKind::Minimize);
    auto maximize = menu::standard(StandardKind::Maximize);
    auto window_sep = menu::separator();
    auto close = menu::standard(StandardKind::CloseWindow);
    auto window_entries = entries({&minimize, &maximize, &window_sep, &close});
    if (failed) return *failed;
    auto window = menu::submenu("Window", true, std::move(window_entries));
    if (!window) return window.error();

    // 5. File.
    auto file_sep = menu::separator();
    auto file_entries = entries({&capture, &file_sep, &quit});
    if (failed) return *failed;
    auto file = menu::submenu("File", true, std::move(file_entries));
    if (!file) return file.error();

    // 6. View.
    auto view_entries = entries({&reload});
    if (failed) return *failed;
    auto view = menu::submenu("View", true, std::move(view_entries));
    if (!view) return view.error();

    // 7. Help.
    auto help_sep = menu::separator();
    auto about_item = menu::standard(StandardKind::About, std::move(about));
    auto help_entries = entries({&homepage, &check_updates, &help_sep, &about_item});
    if (failed) return *failed;
    auto help = menu::submenu("Help", true, std::move(help_entries));
    if (!help) return help.error();

    // 8. The bar.
    auto bar_entries = entries({&file, &edit, &view, &window, &help});
    if (failed) return *failed;
    auto bar = menu::bar(std::move(bar_entries));
    if (!bar) return bar.error();

    // 9, 10. Install it and listen.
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
    }
}

}  // namespace nibwright
