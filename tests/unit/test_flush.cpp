// The flush handshake against a recording fake of the framework and its clock.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "fake_app.h"
#include "flush.h"
#include "page.h"

using namespace std::chrono_literals;
using nibwright::flush::FlushKind;
using nibwright::flush::Handshake;

namespace {

const std::string kFlushTarget = "nibwright_lib::flush";
constexpr std::string_view kQuit = "nibwright:quit";
constexpr std::string_view kReload = "nibwright:reload";

struct FlushTest : ::testing::Test {
    std::shared_ptr<fake::FakeApp> app = fake::FakeApp::make();
    std::shared_ptr<fake::FakeWindow> main_window = app->add_window("main");
    fake::LogCapture logs;

    // Lets the fake loop run everything that was due by now.
    void settle() { app->run_pending(); }
    int count(const std::string& call) { return app->calls.count(call); }
    int events(std::string_view name) { return fake::flush_events(app->calls, name); }
    bool logged(const std::string& line) {
        const auto all = logs.lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // The page's acknowledgment, echoing the secret of the last event of its kind.
    void ack(Handshake& h, FlushKind kind, std::shared_ptr<fake::FakeApp> a = nullptr) {
        a = a ? a : app;
        h.acknowledge(kind, fake::last_secret(a->calls, kind == FlushKind::Quit ? kQuit : kReload));
    }
};

constexpr auto kTimeout = nibwright::flush::kFlushTimeout;
constexpr auto kLimit = nibwright::flush::kSystemQuitQuestionLimit;

TEST_F(FlushTest, QuitAcknowledgedExitsWithZeroAndLogsTheFlush) {
    Handshake h;
    h.request_quit(app->handle());
    EXPECT_EQ(events(kQuit), 1);
    app->advance(kTimeout - 1ms);
    EXPECT_EQ(count("exit 0"), 0);
    ack(h, FlushKind::Quit);
    // The follow-up waits until the handler that delivered the acknowledgment has returned.
    EXPECT_EQ(count("exit 0"), 0);
    settle();
    // The page's own guard had its say first.
    EXPECT_EQ(app->calls.snapshot().back(), "exit 0");
    EXPECT_EQ(count("main: ask_to_close"), 1);
    EXPECT_EQ(count("exit 0"), 1);
    // The timer went with the acknowledgment.
    EXPECT_EQ(app->pending_timers(), 0u);
    app->advance(1h);
    EXPECT_EQ(count("exit 0"), 1);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{kFlushTarget + " INFO Quit: the page flushed its drafts"});
}

TEST_F(FlushTest, EachRequestCarriesAFreshSecretInACustomEvent) {
    EXPECT_EQ(nibwright::flush_event_script("nibwright:quit", "00ff"),
              "window.dispatchEvent(new CustomEvent('nibwright:quit', {detail: Object.freeze({nonce: '00ff'})}))");
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        Handshake h;
        h.request_reload(app->handle());
        const std::string secret = fake::last_secret(app->calls, kReload);
        EXPECT_EQ(secret.size(), nibwright::flush::kSecretBytes * 2);
        EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
        seen.insert(secret);
        ack(h, FlushKind::Reload);
        settle();
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST_F(FlushTest, OnlyTheRequestsOwnSecretEndsTheWait) {
    struct Case {
        const char* name;
        // The secret to echo, made from the one the pending request carries.
        std::function<std::optional<std::string>(const std::string& real)> echo;
        FlushKind kind;
        bool ends;
        std::string line;
    };
    const std::string unproven = kFlushTarget + " INFO ignored a Quit acknowledgment without the secret of the pending Quit";
    const std::vector<Case> cases = {
        {"its own", [](const std::string& real) { return real; }, FlushKind::Quit, true,
         kFlushTarget + " INFO Quit: the page flushed its drafts"},
        {"none (a page of the old protocol, or a frame)", [](const std::string&) { return std::nullopt; },
         FlushKind::Quit, false, unproven},
        {"empty", [](const std::string&) { return std::string(); }, FlushKind::Quit, false, unproven},
        {"one digit off", [](const std::string& real) { return std::string(real.size(), real[0] == '0' ? '1' : '0'); },
         FlushKind::Quit, false, unproven},
        {"its first half", [](const std::string& real) { return real.substr(0, real.size() / 2); }, FlushKind::Quit,
         false, unproven},
        {"longer", [](const std::string& real) { return real + "0"; }, FlushKind::Quit, false, unproven},
        {"upper case", [](const std::string& real) {
             std::string up = real;
             for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return up == real ? real + "x" : up;
         },
         FlushKind::Quit, false, unproven},
        {"its own, for the other kind", [](const std::string& real) { return real; }, FlushKind::Reload, false,
         kFlushTarget + " WARN ignored a Reload acknowledgment: no Reload is pending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = fake::FakeApp::make();
        fresh->add_window("main");
        logs.clear();
        Handshake h;
        h.request_quit(fresh->handle());
        const std::string real = fake::last_secret(fresh->calls, kQuit);
        h.acknowledge(c.kind, c.echo(real));
        fresh->run_pending();
        EXPECT_EQ(fresh->calls.count("exit 0"), c.ends ? 1 : 0);
        EXPECT_EQ(h.pending(), !c.ends);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{c.line});
        // The secret is never written down.
        for (const auto& line : logs.lines()) EXPECT_EQ(line.find(real), std::string::npos);
        // Whatever was ignored, the wait runs its course and nothing is lost.
        fresh->advance(kTimeout);
        EXPECT_EQ(fresh->calls.count("exit 0"), 1);
    }
    logs.clear();
}

TEST_F(FlushTest, AnAcknowledgmentOfAnEarlierRequestDoesNotCount) {
    Handshake h;
    h.request_reload(app->handle());
    const std::string first = fake::last_secret(app->calls, kReload);
    app->advance(kTimeout);  // timed out: the reload happened
    h.request_reload(app->handle());
    h.acknowledge(FlushKind::Reload, first);
    EXPECT_TRUE(h.pending());
    ack(h, FlushKind::Reload);
    settle();
    EXPECT_FALSE(h.pending());
    EXPECT_EQ(count("main: reload"), 2);
}

TEST_F(FlushTest, AFloodOfForgedAcknowledgmentsIsRateLimited) {
    Handshake h;
    h.request_quit(app->handle());
    const int flood = 300;
    for (int i = 0; i < flood; ++i) h.acknowledge(FlushKind::Quit, std::string(32, 'a' + i % 6));
    kiln::logging::report_suppressed();
    int written = 0;
    unsigned long suppressed = 0;
    for (const std::string& line : logs.lines()) {
        if (line.find("ignored a Quit acknowledgment without the secret") != std::string::npos) ++written;
        else if (line.find(" similar lines suppressed") != std::string::npos)
            suppressed += std::stoul(line.substr(line.find("INFO ") + 5));
    }
    EXPECT_GT(written, 0);
    EXPECT_LE(written, 10);
    EXPECT_EQ(written + suppressed, static_cast<unsigned long>(flood));
    EXPECT_TRUE(h.pending());
}

TEST_F(FlushTest, SilentPageTimesOutThenProceeds) {
    Handshake quit;
    quit.request_quit(app->handle());
    app->advance(kTimeout - 1ms);
    EXPECT_EQ(count("exit 0"), 0);
    app->advance(1ms);
    // Timed out, the page's guard is still asked.
    EXPECT_EQ(count("main: ask_to_close"), 1);
    EXPECT_EQ(count("exit 0"), 1);

    Handshake reload;
    reload.request_reload(app->handle());
    app->advance(kTimeout);
    EXPECT_EQ(count("main: reload"), 1);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  kFlushTarget + " WARN Quit: no flush acknowledgment after 5s, proceeding anyway",
                  kFlushTarget + " WARN Reload: no flush acknowledgment after 5s, proceeding anyway"}));
    // The slot is free again after a time-out: a new reload is admitted.
    reload.request_reload(app->handle());
    EXPECT_EQ(events(kReload), 2);
    // A late acknowledgment of the timed-out flush changes nothing more.
    app->advance(kTimeout);
    EXPECT_EQ(count("main: reload"), 2);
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
        {"a system quit while a quit is pending joins it",
         [](Handshake& h, kiln::AppHandle a) {
             h.request_quit(a);
             h.request_system_quit(a);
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
        Handshake h;
        c.run(h, fresh->handle());
        EXPECT_EQ(logs.lines(), c.expected_logs);
        EXPECT_EQ(fake::flush_events(fresh->calls, kQuit), c.quit_events);
        EXPECT_EQ(fake::flush_events(fresh->calls, kReload), c.reload_events);
        // One flush pending, one timer.
        EXPECT_TRUE(h.pending());
        EXPECT_EQ(fresh->pending_timers(), 1u);
        fresh->advance(kTimeout);
        EXPECT_FALSE(h.pending());
    }
}

TEST_F(FlushTest, QuitSupersedesAPendingReload) {
    Handshake h;
    h.request_reload(app->handle());
    app->advance(kTimeout / 2);
    h.request_quit(app->handle());
    EXPECT_EQ(events(kQuit), 1);
    EXPECT_TRUE(logged(kFlushTarget + " INFO Reload superseded by a quit"));
    // The reload's time-out is gone with it; the quit has its own full wait.
    EXPECT_EQ(app->pending_timers(), 1u);
    app->advance(kTimeout - 1ms);
    EXPECT_EQ(count("main: reload"), 0);
    EXPECT_EQ(count("exit 0"), 0);
    ack(h, FlushKind::Quit);
    app->advance(1h);
    EXPECT_EQ(count("exit 0"), 1);
    EXPECT_EQ(count("main: reload"), 0);
}

TEST_F(FlushTest, RestartThenQuitRestartsOnly) {
    Handshake h;
    h.request_restart(app->handle());
    h.request_quit(app->handle());
    ack(h, FlushKind::Quit);
    settle();
    EXPECT_EQ(count("restart"), 1);
    EXPECT_EQ(count("exit 0"), 0);
    EXPECT_EQ(events(kQuit), 1);
}

TEST_F(FlushTest, AcknowledgmentsThatMatchNothing) {
    Handshake h;
    h.acknowledge(FlushKind::Quit, "00");  // nothing pending
    h.request_quit(app->handle());
    h.acknowledge(FlushKind::Reload, fake::last_secret(app->calls, kQuit));  // the wrong kind: the quit keeps waiting
    settle();
    EXPECT_EQ(count("exit 0"), 0);
    ack(h, FlushKind::Quit);
    settle();
    ack(h, FlushKind::Quit);  // twice
    settle();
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
        Handshake h;
        h.request_reload(app->handle());
        ack(h, FlushKind::Reload);
        settle();
        EXPECT_EQ(count("main: reload"), 1);
        // A reload is the page's own business: the view asks its guard itself.
        EXPECT_EQ(count("main: ask_to_close"), 0);
    }
    {
        SCOPED_TRACE("a failed reload is logged under the root target");
        logs.clear();
        main_window->reload_error = "the web view is gone";
        Handshake h;
        h.request_reload(app->handle());
        ack(h, FlushKind::Reload);
        settle();
        EXPECT_TRUE(logged("nibwright_lib ERROR could not reload: the web view is gone"));
        main_window->reload_error.clear();
    }
    {
        SCOPED_TRACE("without a main window the flush completes and nothing else happens");
        logs.clear();
        app->remove_window("main");
        Handshake h;
        h.request_reload(app->handle());
        app->advance(kTimeout);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{kFlushTarget +
                                                         " WARN Reload: no flush acknowledgment after 5s, proceeding anyway"});
        EXPECT_EQ(count("main: reload"), 2);  // the first two blocks' only
    }
}

TEST_F(FlushTest, AcknowledgmentAndTimeOutTogetherRunTheFollowUpExactlyOnce) {
    for (const bool ack_first : {true, false}) {
        SCOPED_TRACE(ack_first ? "acknowledged on the last tick" : "acknowledged just after the time-out");
        auto fresh = fake::FakeApp::make();
        fresh->add_window("main");
        Handshake h;
        h.request_quit(fresh->handle());
        if (ack_first) {
            fresh->advance(kTimeout - 1ms);
            ack(h, FlushKind::Quit, fresh);
            fresh->advance(1ms);
        } else {
            fresh->advance(kTimeout);
            ack(h, FlushKind::Quit, fresh);
            fresh->run_pending();
        }
        fresh->advance(1h);
        EXPECT_EQ(fresh->calls.count("main: ask_to_close"), 1);
        EXPECT_EQ(fresh->calls.count("exit 0"), 1);
    }
    logs.clear();
}

TEST_F(FlushTest, NoPageToAnswerMeansNoWait) {
    // A status page in place of the app, or no page yet: nobody can save or
    // acknowledge, so each request goes on at once, and no event is raised.
    main_window->page_answers = false;
    Handshake reload;
    reload.request_reload(app->handle());
    reload.request_load(app->handle(), "https://app.example/notes");
    Handshake quit;
    quit.request_quit(app->handle());
    quit.request_quit(app->handle());  // still latched
    settle();
    EXPECT_EQ(count("main: reload"), 1);
    EXPECT_EQ(count("main: load https://app.example/notes"), 1);
    EXPECT_EQ(count("exit 0"), 1);
    // No page, no guard to ask.
    EXPECT_EQ(count("main: ask_to_close"), 0);
    EXPECT_EQ(events(kQuit) + events(kReload), 0);
    EXPECT_EQ(app->pending_timers(), 0u);
    EXPECT_FALSE(reload.pending() || quit.pending());
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                kFlushTarget + " INFO Reload: no page can answer, proceeding without waiting",
                                kFlushTarget + " INFO Reload: no page can answer, proceeding without waiting",
                                kFlushTarget + " INFO Quit: no page can answer, proceeding without waiting",
                            }));
}

TEST_F(FlushTest, APageThatIsGoneEndsThePendingFlushAtOnce) {
    struct Case {
        const char* name;
        std::function<void(Handshake&, kiln::AppHandle)> request;
        std::string follow_up;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"quit", [](Handshake& h, kiln::AppHandle a) { h.request_quit(a); }, "exit 0",
         kFlushTarget + " WARN Quit: the page is gone, proceeding without waiting"},
        {"restart", [](Handshake& h, kiln::AppHandle a) { h.request_restart(a); }, "restart",
         kFlushTarget + " WARN Quit: the page is gone, proceeding without waiting"},
        {"reload", [](Handshake& h, kiln::AppHandle a) { h.request_reload(a); }, "main: reload",
         kFlushTarget + " WARN Reload: the page is gone, proceeding without waiting"},
        {"load", [](Handshake& h, kiln::AppHandle a) { h.request_load(a, "https://app.example/x"); },
         "main: load https://app.example/x", kFlushTarget + " WARN Reload: the page is gone, proceeding without waiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = fake::FakeApp::make();
        fresh->add_window("main");
        logs.clear();
        Handshake h;
        c.request(h, fresh->handle());
        h.page_gone();
        EXPECT_EQ(fresh->calls.count(c.follow_up), 1);
        EXPECT_EQ(fresh->calls.count("main: ask_to_close"), 0);
        EXPECT_FALSE(h.pending());
        EXPECT_EQ(fresh->pending_timers(), 0u);
        // Nothing more comes of the wait, or of a late acknowledgment.
        ack(h, c.follow_up == "exit 0" || c.follow_up == "restart" ? FlushKind::Quit : FlushKind::Reload, fresh);
        fresh->advance(1h);
        EXPECT_EQ(fresh->calls.count(c.follow_up), 1);
        EXPECT_EQ(logs.lines().front(), c.line);
        // With nothing pending it changes nothing.
        h.page_gone();
        EXPECT_EQ(fresh->calls.count(c.follow_up), 1);
    }
    logs.clear();
}

TEST_F(FlushTest, LoadFollowUpIsAReloadKindFlush) {
    Handshake h;
    h.request_load(app->handle(), "https://app.example/notes");
    EXPECT_EQ(events(kReload), 1);
    h.request_reload(app->handle());  // the slot is taken, as by a reload
    ack(h, FlushKind::Reload);
    settle();
    EXPECT_EQ(count("main: load https://app.example/notes"), 1);
    EXPECT_EQ(count("main: reload"), 0);

    main_window->load_error = "the web view is gone";
    h.request_load(app->handle(), "https://app.example/other");
    app->advance(kTimeout);
    EXPECT_TRUE(logged("nibwright_lib ERROR could not open https://app.example/other: the web view is gone"));
    EXPECT_TRUE(logged(kFlushTarget + " INFO Reload ignored: a flush is already pending"));
}

// ---- the page's own guard, after the flush ----

TEST_F(FlushTest, StayingCancelsTheQuitOrRestartAndALaterOneAsksAgain) {
    struct Case {
        const char* name;
        std::function<void(Handshake&, kiln::AppHandle)> request;
        std::string follow_up;
        std::string cancelled;
    };
    const std::vector<Case> cases = {
        {"quit", [](Handshake& h, kiln::AppHandle a) { h.request_quit(a); }, "exit 0",
         kFlushTarget + " INFO Quit cancelled: the user chose to stay on the page"},
        {"restart", [](Handshake& h, kiln::AppHandle a) { h.request_restart(a); }, "restart",
         kFlushTarget + " INFO Restart cancelled: the user chose to stay on the page"},
        {"system quit", [](Handshake& h, kiln::AppHandle a) { h.request_system_quit(a); }, "exit 0",
         kFlushTarget + " INFO Quit cancelled: the user chose to stay on the page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = fake::FakeApp::make();
        auto window = fresh->add_window("main");
        window->hold_close_answers = true;
        logs.clear();
        Handshake h;
        c.request(h, fresh->handle());
        ack(h, FlushKind::Quit, fresh);
        fresh->run_pending();
        ASSERT_EQ(fresh->calls.count("main: ask_to_close"), 1);
        EXPECT_TRUE(h.asking());
        EXPECT_EQ(window->close_questions.back().title, "Leave app?");
        EXPECT_EQ(window->close_questions.back().message, "Changes you made may not be saved.");
        // While the page is asked, nothing else reloads it.
        h.request_reload(fresh->handle());
        EXPECT_EQ(fake::flush_events(fresh->calls, kReload), 0);
        window->answer_close(kiln::CloseAnswer::Stay);
        EXPECT_FALSE(h.asking());
        fresh->advance(1h);
        EXPECT_EQ(fresh->calls.count(c.follow_up), 0);
        EXPECT_EQ(logs.lines().back(), c.cancelled);

        // The next request runs the whole road again: flush, then the guard.
        c.request(h, fresh->handle());
        EXPECT_EQ(fake::flush_events(fresh->calls, kQuit), 2);
        ack(h, FlushKind::Quit, fresh);
        fresh->run_pending();
        EXPECT_EQ(fresh->calls.count("main: ask_to_close"), 2);
        window->answer_close(kiln::CloseAnswer::Close);
        EXPECT_EQ(fresh->calls.count(c.follow_up), 1);
    }
    logs.clear();
}

TEST_F(FlushTest, TheSystemsQuitWaitsForThePagesQuestionOnlyWithinItsLimit) {
    struct Case {
        const char* name;
        // Before the acknowledgment, and after the page has been asked.
        std::function<void(Handshake&, kiln::AppHandle)> before, after;
        bool limited;
    };
    const auto user = [](Handshake& h, kiln::AppHandle a) { h.request_quit(a); };
    const auto system = [](Handshake& h, kiln::AppHandle a) { h.request_system_quit(a); };
    const auto nothing = [](Handshake&, kiln::AppHandle) {};
    const std::vector<Case> cases = {
        {"a signal", system, nothing, true},
        {"the close button: the user is there to answer", user, nothing, false},
        {"a signal while the close button's flush is pending", [&](Handshake& h, kiln::AppHandle a) {
             user(h, a);
             system(h, a);
         },
         nothing, true},
        {"a signal while the close button's question is shown", user, system, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = fake::FakeApp::make();
        auto window = fresh->add_window("main");
        window->hold_close_answers = true;
        logs.clear();
        Handshake h;
        c.before(h, fresh->handle());
        fresh->advance(1s);
        ack(h, FlushKind::Quit, fresh);
        fresh->run_pending();
        ASSERT_TRUE(h.asking());
        c.after(h, fresh->handle());
        fresh->advance(kLimit - 1ms);
        EXPECT_EQ(fresh->calls.count("exit 0"), 0);
        fresh->advance(1ms);
        EXPECT_EQ(fresh->calls.count("exit 0"), c.limited ? 1 : 0);
        EXPECT_EQ(fresh->calls.count("main: stop_asking_to_close"), c.limited ? 1 : 0);
        if (c.limited) {
            EXPECT_EQ(logs.lines().back(), kFlushTarget + " WARN Quit: the page's question was not answered within "
                                                          "15s; going on as the system asked");
        }
        // An answer after the limit changes nothing.
        window->answer_close(kiln::CloseAnswer::Stay);
        fresh->advance(1h);
        EXPECT_EQ(fresh->calls.count("exit 0"), c.limited ? 1 : 0);
    }
    logs.clear();
}

TEST_F(FlushTest, WithoutAMainWindowTheQuitAsksNobody) {
    Handshake h;
    h.request_quit(app->handle());
    app->remove_window("main");
    app->advance(kTimeout);
    EXPECT_EQ(count("exit 0"), 1);
    EXPECT_FALSE(h.asking());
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
    nibwright::dispatch_flush_event(app->handle(), "nibwright:quit", "00");
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "nibwright_lib ERROR could not dispatch nibwright:capture: the web view is gone",
                                "nibwright_lib ERROR could not dispatch nibwright:quit: the web view is gone"}));
}

}  // namespace
