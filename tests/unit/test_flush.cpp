// The flush handshake against a recording fake of the framework.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_app.h"
#include "flush.h"
#include "lib.h"

using namespace std::chrono_literals;
using nibwright::flush::FlushKind;
using nibwright::flush::Handshake;

namespace {

const std::string kQuitEval = "main: eval window.dispatchEvent(new Event('nibwright:quit'))";
const std::string kReloadEval = "main: eval window.dispatchEvent(new Event('nibwright:reload'))";
const std::string kFlushTarget = "nibwright_lib::flush";

struct FlushTest : ::testing::Test {
    std::shared_ptr<fake::FakeApp> app = fake::FakeApp::make();
    std::shared_ptr<fake::FakeWindow> main_window = app->add_window("main");
    fake::LogCapture logs;

    // Waits until every waiting thread of the handshake has ended.
    static void drain(const Handshake& h) {
        for (int i = 0; i < 4000 && h.waiting_threads() > 0; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(h.waiting_threads(), 0) << "a waiting thread never ended";
    }
    int count(const std::string& call) { return app->calls.count(call); }
    bool logged(const std::string& line) {
        const auto all = logs.lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
};

// Long enough that the acknowledgments in these tests always come first.
constexpr auto kPatient = 30s;
constexpr auto kImpatient = 20ms;

TEST_F(FlushTest, QuitAcknowledgedExitsWithZeroAndLogsTheFlush) {
    Handshake h(kPatient);
    h.request_quit(app->handle());
    EXPECT_EQ(count(kQuitEval), 1);
    h.acknowledge(FlushKind::Quit);
    drain(h);
    EXPECT_EQ(count("exit 0"), 1);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{kFlushTarget + " INFO Quit: the page flushed its drafts"});
}

TEST_F(FlushTest, SilentPageTimesOutThenProceeds) {
    Handshake quit(kImpatient);
    quit.request_quit(app->handle());
    drain(quit);
    EXPECT_EQ(count("exit 0"), 1);

    Handshake reload(kImpatient);
    reload.request_reload(app->handle());
    drain(reload);
    EXPECT_EQ(count("main: reload"), 1);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  kFlushTarget + " WARN Quit: no flush acknowledgment after 5s, proceeding anyway",
                  kFlushTarget + " WARN Reload: no flush acknowledgment after 5s, proceeding anyway"}));
    // The slot is free again after a time-out: a new reload is admitted.
    reload.request_reload(app->handle());
    EXPECT_EQ(count(kReloadEval), 2);
    drain(reload);
}

TEST_F(FlushTest, AdmissionTable) {
    struct Case {
        const char* name;
        std::function<void(Handshake&, kiln::AppHandle)> run;
        std::vector<std::string> expected_logs;
        int quit_events, reload_events;
    };
    const std::vector<Case> cases = {
        {"reload twice",
         [](Handshake& h, kiln::AppHandle a) {
             h.request_reload(a);
             h.request_reload(a);
         },
         {kFlushTarget + " INFO Reload ignored: a flush is already pending"},
         0,
         1},
        {"reload while a quit is pending",
         [](Handshake& h, kiln::AppHandle a) {
             h.request_quit(a);
             h.request_reload(a);
         },
         {kFlushTarget + " INFO Reload ignored: a flush is already pending"},
         1,
         0},
        {"quit twice: the second is dropped without a trace",
         [](Handshake& h, kiln::AppHandle a) {
             h.request_quit(a);
             h.request_quit(a);
         },
         {},
         1,
         0},
        {"restart after a quit is dropped",
         [](Handshake& h, kiln::AppHandle a) {
             h.request_quit(a);
             h.request_restart(a);
         },
         {},
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = fake::FakeApp::make();
        fresh->add_window("main");
        logs.clear();
        Handshake h(kPatient);
        c.run(h, fresh->handle());
        EXPECT_EQ(logs.lines(), c.expected_logs);
        EXPECT_EQ(fresh->calls.count(kQuitEval), c.quit_events);
        EXPECT_EQ(fresh->calls.count(kReloadEval), c.reload_events);
        // End whatever is pending.
        h.acknowledge(FlushKind::Quit);
        h.acknowledge(FlushKind::Reload);
        drain(h);
    }
}

TEST_F(FlushTest, QuitSupersedesAPendingReload) {
    Handshake h(kPatient);
    h.request_reload(app->handle());
    h.request_quit(app->handle());
    EXPECT_EQ(count(kQuitEval), 1);
    // The reload's waiting thread has woken and ended without reloading.
    ASSERT_TRUE(fake::eventually([&] { return logged(kFlushTarget + " INFO Reload superseded by a quit"); }));
    EXPECT_EQ(count("main: reload"), 0);
    h.acknowledge(FlushKind::Quit);
    drain(h);
    EXPECT_EQ(count("exit 0"), 1);
    EXPECT_EQ(count("main: reload"), 0);
}

TEST_F(FlushTest, RestartThenQuitRestartsOnly) {
    Handshake h(kPatient);
    h.request_restart(app->handle());
    h.request_quit(app->handle());
    h.acknowledge(FlushKind::Quit);
    drain(h);
    EXPECT_EQ(count("restart"), 1);
    EXPECT_EQ(count("exit 0"), 0);
    EXPECT_EQ(count(kQuitEval), 1);
}

TEST_F(FlushTest, AcknowledgmentsThatMatchNothing) {
    Handshake h(kPatient);
    h.acknowledge(FlushKind::Quit);  // nothing pending
    h.request_quit(app->handle());
    h.acknowledge(FlushKind::Reload);  // the wrong kind: the quit keeps waiting
    EXPECT_EQ(count("exit 0"), 0);
    h.acknowledge(FlushKind::Quit);
    drain(h);
    h.acknowledge(FlushKind::Quit);  // twice
    EXPECT_EQ(count("exit 0"), 1);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                kFlushTarget + " WARN ignored a Quit acknowledgment: no Quit is pending",
                                kFlushTarget + " WARN ignored a Reload acknowledgment: no Reload is pending",
                                kFlushTarget + " INFO Quit: the page flushed its drafts",
                                kFlushTarget + " WARN ignored a Quit acknowledgment: no Quit is pending",
                            }));
}

TEST_F(FlushTest, ReloadFollowUps) {
    {
        SCOPED_TRACE("acknowledged reload reloads the main web view");
        Handshake h(kPatient);
        h.request_reload(app->handle());
        h.acknowledge(FlushKind::Reload);
        drain(h);
        EXPECT_EQ(count("main: reload"), 1);
    }
    {
        SCOPED_TRACE("a failed reload is logged under the root target");
        logs.clear();
        main_window->reload_error = "the web view is gone";
        Handshake h(kPatient);
        h.request_reload(app->handle());
        h.acknowledge(FlushKind::Reload);
        drain(h);
        EXPECT_TRUE(logged("nibwright_lib ERROR could not reload: the web view is gone"));
        main_window->reload_error.clear();
    }
    {
        SCOPED_TRACE("without a main window the flush completes and nothing else happens");
        logs.clear();
        app->remove_window("main");
        Handshake h(kImpatient);
        h.request_reload(app->handle());
        drain(h);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{kFlushTarget +
                                                         " WARN Reload: no flush acknowledgment after 5s, proceeding anyway"});
        EXPECT_EQ(count("main: reload"), 2);  // the first two blocks' only
    }
}

TEST_F(FlushTest, AcknowledgmentRacingTheTimeoutRunsTheFollowUpExactlyOnce) {
    for (int round = 0; round < 300; ++round) {
        auto fresh = fake::FakeApp::make();
        fresh->add_window("main");
        // A timeout so short that the acknowledgment lands on either side of it.
        Handshake h(std::chrono::microseconds(50 + (round % 7) * 40));
        h.request_quit(fresh->handle());
        std::thread acker([&] { h.acknowledge(FlushKind::Quit); });
        acker.join();
        drain(h);
        ASSERT_EQ(fresh->calls.count("exit 0"), 1) << "round " << round;
    }
    logs.clear();
}

TEST_F(FlushTest, WaitingThreadThatCannotStartDoesNotHang) {
    int refusals = 1;
    Handshake h(kPatient, [&](std::function<void()> job, std::string& error) {
        if (refusals-- > 0) {
            error = "Resource temporarily unavailable";
            return false;
        }
        std::thread(std::move(job)).detach();
        return true;
    });
    h.request_reload(app->handle());
    // Proceeded at once, and the slot is free again.
    EXPECT_EQ(count("main: reload"), 1);
    EXPECT_TRUE(logged(kFlushTarget +
                       " ERROR Reload: could not start waiting for the page, proceeding at once: "
                       "Resource temporarily unavailable"));
    h.request_reload(app->handle());
    EXPECT_EQ(count(kReloadEval), 2);
    h.acknowledge(FlushKind::Reload);
    drain(h);
    EXPECT_EQ(count("main: reload"), 2);
}

TEST(PageEventBridge, ScriptEvaluationAndFailures) {
    auto app = fake::FakeApp::make();
    fake::LogCapture logs;
    // No main window: dropped silently.
    nibwright::dispatch_page_event(app->handle(), "nibwright:capture");
    EXPECT_TRUE(app->calls.snapshot().empty());
    EXPECT_TRUE(logs.lines().empty());

    auto main = app->add_window("main");
    app->add_window("other");
    nibwright::dispatch_page_event(app->handle(), "nibwright:reload");
    EXPECT_EQ(app->calls.snapshot(),
              std::vector<std::string>{"main: eval window.dispatchEvent(new Event('nibwright:reload'))"});

    main->eval_error = "the web view is gone";
    nibwright::dispatch_page_event(app->handle(), "nibwright:capture");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                "nibwright_lib ERROR could not dispatch nibwright:capture: the web view is gone"});
}

}  // namespace
