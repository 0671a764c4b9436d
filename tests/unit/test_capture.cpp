// The capture shortcut against a recording fake of the framework.
#include <gtest/gtest.h>

#include "capture.h"
#include "fake_app.h"

using kiln::ShortcutState;
using nibwright::handle_capture_shortcut;
using nibwright::register_capture_shortcut;

namespace {

const std::string kCaptureEval = "main: eval window.dispatchEvent(new Event('nibwright:capture'))";
const std::string kWarning = "nibwright_lib::capture WARN could not register the capture shortcut CmdOrCtrl+Alt+Shift+O: ";

struct CaptureTest : ::testing::Test {
    std::shared_ptr<fake::FakeApp> app = fake::FakeApp::make();
    std::shared_ptr<fake::FakeWindow> main_window = app->add_window("main");
    fake::LogCapture logs;
};

TEST_F(CaptureTest, RegistersTheCombinationWithTheHandler) {
    register_capture_shortcut(app->handle());
    EXPECT_EQ(app->calls.snapshot(),
              (std::vector<std::string>{"add_global_shortcut", "register_shortcut CmdOrCtrl+Alt+Shift+O"}));
    EXPECT_TRUE(logs.lines().empty());

    // The registered handler is the capture handler: a press raises the event.
    ASSERT_TRUE(app->shortcut_handler);
    app->shortcut_handler(app->handle(), "CmdOrCtrl+Alt+Shift+O", ShortcutState::Pressed);
    EXPECT_EQ(app->calls.count(kCaptureEval), 1);
}

TEST_F(CaptureTest, EachFailureIsOneWarningAndSetUpGoesOn) {
    struct Case {
        const char* name;
        std::string service_error, register_error;
        std::vector<std::string> calls;
        std::string warning;
    };
    const Case cases[] = {
        {"service", "no global shortcuts on this display", "", {"add_global_shortcut"},
         kWarning + "no global shortcuts on this display"},
        {"taken", "", "Control+Alt+Shift+O is already taken by another program",
         {"add_global_shortcut", "register_shortcut CmdOrCtrl+Alt+Shift+O"},
         kWarning + "Control+Alt+Shift+O is already taken by another program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = fake::FakeApp::make();
        fresh->shortcut_service_error = c.service_error;
        fresh->shortcuts.error = c.register_error;
        logs.clear();
        register_capture_shortcut(fresh->handle());
        EXPECT_EQ(fresh->calls.snapshot(), c.calls);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{c.warning});
    }
}

TEST_F(CaptureTest, OnlyThePressActs) {
    handle_capture_shortcut(app->handle(), "CmdOrCtrl+Alt+Shift+O", ShortcutState::Released);
    EXPECT_TRUE(app->calls.snapshot().empty());

    handle_capture_shortcut(app->handle(), "CmdOrCtrl+Alt+Shift+O", ShortcutState::Pressed);
    EXPECT_EQ(app->calls.snapshot(),
              (std::vector<std::string>{"main: show", "main: unminimize", "main: set_focus", kCaptureEval}));

    // Window requests that fail do not stop the event.
    main_window->fail_all = "cannot";
    app->calls.list.clear();
    handle_capture_shortcut(app->handle(), "CmdOrCtrl+Alt+Shift+O", ShortcutState::Pressed);
    EXPECT_EQ(app->calls.count(kCaptureEval), 1);

    // No window: nothing at all.
    app->remove_window("main");
    app->calls.list.clear();
    logs.clear();
    handle_capture_shortcut(app->handle(), "CmdOrCtrl+Alt+Shift+O", ShortcutState::Pressed);
    EXPECT_TRUE(app->calls.snapshot().empty());
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
