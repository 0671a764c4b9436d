// The application menu against a recording fake of the framework.
#include <gtest/gtest.h>

#include <sstream>

#include "fake_app.h"
#include "flush.h"
#include "kiln/menu.h"
#include "menu.h"
#include "nibwright_config.h"

using nibwright::build_menu;
using nibwright::handle_menu_event;

namespace {

const std::string kCaptureEval = "main: eval window.dispatchEvent(new Event('nibwright:capture'))";

std::string kind_name(kiln::StandardKind k) {
    using K = kiln::StandardKind;
    switch (k) {
        case K::Undo: return "Undo";
        case K::Redo: return "Redo";
        case K::Cut: return "Cut";
        case K::Copy: return "Copy";
        case K::Paste: return "Paste";
        case K::SelectAll: return "SelectAll";
        case K::Minimize: return "Minimize";
        case K::Maximize: return "Maximize";
        case K::CloseWindow: return "CloseWindow";
        case K::About: return "About";
        case K::Print: return "Print";
        case K::ZoomIn: return "ZoomIn";
        case K::ZoomOut: return "ZoomOut";
        case K::ActualSize: return "ActualSize";
    }
    return "?";
}

// One line an entry, submenus first then their entries indented.
void dump(const kiln::MenuItem& item, std::vector<std::string>& out, const std::string& indent = "") {
    using Kind = kiln::MenuItem::Kind;
    std::string line = indent;
    switch (item.kind) {
        case Kind::Bar:
            for (const auto& child : item.children) dump(child, out, indent);
            return;
        case Kind::Submenu:
            out.push_back(indent + "submenu \"" + item.label + "\"" + (item.enabled ? "" : " disabled"));
            for (const auto& child : item.children) dump(child, out, indent + "  ");
            return;
        case Kind::Separator: line += "separator"; break;
        case Kind::Standard: line += "standard " + kind_name(item.standard) + " \"" + item.label + "\""; break;
        case Kind::Command:
            line += "command " + item.id + " \"" + item.label + "\"" + (item.accelerator ? " " + *item.accelerator : "") +
                    (item.key_first == kiln::KeyFirst::Application ? " before-the-page" : "") +
                    (item.enabled ? "" : " disabled");
            break;
    }
    out.push_back(line);
}

struct MenuTest : ::testing::Test {
    std::shared_ptr<fake::FakeApp> app = fake::FakeApp::make();
    std::shared_ptr<fake::FakeWindow> main_window = app->add_window("main");
    fake::LogCapture logs;
};

TEST_F(MenuTest, BuildsTheMenuBarAndRegistersTheHandler) {
    ASSERT_TRUE(build_menu(app->handle()));
    EXPECT_EQ(app->calls.snapshot(), (std::vector<std::string>{"set_menu", "on_menu_event"}));
    ASSERT_TRUE(app->menu);
    EXPECT_EQ(app->menu->kind, kiln::MenuItem::Kind::Bar);

    std::vector<std::string> tree;
    dump(*app->menu, tree);
    const std::vector<std::string> expected = {
        "submenu \"File\"",
        "  command nibwright:menu:capture \"Capture a Thought\" CmdOrCtrl+Alt+Shift+O before-the-page",
        "  separator",
        "  standard Print \"&Print\xE2\x80\xA6\"",
        "  separator",
        "  command nibwright:menu:quit \"Quit Nibwright\" CmdOrCtrl+Q before-the-page",
        "submenu \"Edit\"",
        "  standard Undo \"Undo\"",
        "  standard Redo \"Redo\"",
        "  separator",
        "  standard Cut \"Cu&t\"",
        "  standard Copy \"&Copy\"",
        "  standard Paste \"&Paste\"",
        "  standard SelectAll \"Select &All\"",
        "  separator",
        "  command nibwright:menu:find \"&Find\xE2\x80\xA6\" CmdOrCtrl+F",
        "submenu \"View\"",
        "  command nibwright:menu:reload \"Reload\" CmdOrCtrl+R",
        "  separator",
        "  standard ZoomIn \"Zoom &In\"",
        "  standard ZoomOut \"Zoom &Out\"",
        "  standard ActualSize \"&Actual Size\"",
        "  separator",
        "  command nibwright:menu:fullscreen \"Full Screen\" F11",
        "submenu \"Window\"",
        "  standard Minimize \"&Minimize\"",
        "  standard Maximize \"Ma&ximize\"",
        "  separator",
        "  standard CloseWindow \"Close\"",
        "submenu \"Help\"",
        "  command nibwright:menu:homepage \"Nibwright Website\"",
        "  command nibwright:menu:check-updates \"Check for Updates\xE2\x80\xA6\"",  // one U+2026
        "  separator",
        "  standard About \"&About\"",
    };
    EXPECT_EQ(tree, expected);

    const kiln::MenuItem& about = app->menu->children.back().children.back();
    ASSERT_TRUE(about.about);
    EXPECT_EQ(about.about->name, "Nibwright");
    EXPECT_EQ(about.about->version, std::string(nibwright::config::version()));
    EXPECT_EQ(about.about->copyright, std::string(nibwright::config::kCopyright));
    EXPECT_EQ(about.about->website, std::string(nibwright::config::kWebsite));
    // Only the standard About item carries metadata.
    for (const auto& submenu : app->menu->children)
        for (const auto& entry : submenu.children)
            EXPECT_EQ(entry.about.has_value(), &entry == &about) << entry.label;

    ASSERT_TRUE(app->menu_handler);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(MenuTest, InstallFailureIsReturnedAndNoHandlerIsRegistered) {
    app->menu_error = "no menus here";
    auto status = build_menu(app->handle());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "no menus here");
    EXPECT_EQ(app->calls.snapshot(), std::vector<std::string>{"set_menu"});
    EXPECT_FALSE(app->menu_handler);
}

TEST_F(MenuTest, UnknownIdsDoNothingAndLogNothing) {
    const std::string ids[] = {
        "",
        "quit",
        "nibwright:menu:",
        "nibwright:menu:QUIT",
        "Nibwright:menu:quit",
        "nibwright:menu:quit ",
        " nibwright:menu:quit",
        "nibwright:menu:quit/",
        std::string("nibwright:menu:quit\0", 20),
        "nibwright:menu:reload2",
        "nibwright:menu:Capture",
        "nibwright:menu:check_updates",
        "nibwright:menu:homepage?",
        "nibwright:quit",
    };
    for (const auto& id : ids) handle_menu_event(app->handle(), id);
    EXPECT_TRUE(app->calls.snapshot().empty());
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(MenuTest, CaptureShowsTheWindowThenRaisesTheEventEachTime) {
    handle_menu_event(app->handle(), "nibwright:menu:capture");
    handle_menu_event(app->handle(), "nibwright:menu:capture");
    const std::vector<std::string> once = {"main: show", "main: unminimize", "main: set_focus", kCaptureEval};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(app->calls.snapshot(), twice);

    // Failures to show the window do not stop the event.
    app->calls.list.clear();
    main_window->fail_all = "gone";
    handle_menu_event(app->handle(), "nibwright:menu:capture");
    EXPECT_EQ(app->calls.count(kCaptureEval), 1);

    // Without the window nothing happens.
    app->remove_window("main");
    app->calls.list.clear();
    handle_menu_event(app->handle(), "nibwright:menu:capture");
    EXPECT_TRUE(app->calls.snapshot().empty());
}

TEST_F(MenuTest, FindAndFullScreenActOnTheMainWindow) {
    handle_menu_event(app->handle(), "nibwright:menu:find");
    handle_menu_event(app->handle(), "nibwright:menu:fullscreen");
    EXPECT_EQ(app->calls.snapshot(), (std::vector<std::string>{"main: find_in_page", "main: toggle_fullscreen"}));
    EXPECT_TRUE(logs.lines().empty());

    app->remove_window("main");
    app->calls.list.clear();
    handle_menu_event(app->handle(), "nibwright:menu:find");
    EXPECT_TRUE(app->calls.snapshot().empty());
}

TEST_F(MenuTest, WebsiteGoesToTheOpenerAndItsFailureIsOneErrorLine) {
    const std::string opened = "open " + std::string(nibwright::config::kWebsite);
    handle_menu_event(app->handle(), "nibwright:menu:homepage");
    EXPECT_EQ(app->calls.snapshot(), std::vector<std::string>{opened});
    EXPECT_TRUE(logs.lines().empty());

    app->opener_.error = "no browser could be started";
    handle_menu_event(app->handle(), "nibwright:menu:homepage");
    EXPECT_EQ(app->calls.count(opened), 2);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                "nibwright_lib::menu ERROR could not open the website: no browser could be started"});
    // No dialog: the user is shown nothing.
    for (const auto& call : app->calls.snapshot()) EXPECT_NE(call.rfind("message", 0), 0u) << call;
}

// The process-wide handshake: reload first (its slot is freed by the
// acknowledgment), then quit, which latches for the rest of the process.
TEST_F(MenuTest, ReloadAndQuitGoThroughTheHandshake) {
    handle_menu_event(app->handle(), "nibwright:menu:reload");
    EXPECT_EQ(fake::flush_events(app->calls, "nibwright:reload"), 1);
    nibwright::flush::acknowledge(nibwright::flush::FlushKind::Reload, fake::last_secret(app->calls, "nibwright:reload"));
    app->run_pending();
    ASSERT_EQ(app->calls.count("main: reload"), 1);

    handle_menu_event(app->handle(), "nibwright:menu:quit");
    EXPECT_EQ(fake::flush_events(app->calls, "nibwright:quit"), 1);
    nibwright::flush::acknowledge(nibwright::flush::FlushKind::Quit, fake::last_secret(app->calls, "nibwright:quit"));
    app->run_pending();
    ASSERT_EQ(app->calls.count("exit 0"), 1);
    // A second Quit while one is under way adds nothing.
    handle_menu_event(app->handle(), "nibwright:menu:quit");
    EXPECT_EQ(fake::flush_events(app->calls, "nibwright:quit"), 1);
}

struct NoUpdater final : kiln::UpdaterService {
    kiln::Result<std::unique_ptr<kiln::Updater>> updater() override {
        return kiln::make_error("no updater in this test");
    }
};

TEST_F(MenuTest, CheckForUpdatesStartsACheckEachTime) {
    NoUpdater updater;
    app->updater_service = &updater;
    handle_menu_event(app->handle(), "nibwright:menu:check-updates");
    handle_menu_event(app->handle(), "nibwright:menu:check-updates");
    app->run_pending();
    // A manual check that fails tells the user, each time.
    EXPECT_EQ(app->dialogs.boxes.size(), 2u);
}

}  // namespace
