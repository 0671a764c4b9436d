// The update check against a fake framework and a fake updater service:
// what each mode shows, logs, installs and restarts.
#include <gtest/gtest.h>

#include "fake_app.h"
#include "kiln/utf8.h"
#include "flush.h"
#include "nibwright_config.h"
#include "update.h"

using nibwright::update::download_page;
using nibwright::update::offer_message;
using nibwright::update::trim_white_space;

namespace {

const std::string kTarget = "nibwright_lib::update";

// One updater service answering as it is told, later (through the fake
// loop), recording what it is asked.
struct FakeUpdaters final : kiln::UpdaterService {
    FakeUpdaters(fake::Calls& c, fake::FakeApp& a) : calls(c), app(a) {}

    struct One final : kiln::Updater {
        explicit One(FakeUpdaters& s) : service(s) {}
        void check(std::function<void(kiln::Result<kiln::UpdateCheck>)> on_done) override {
            service.calls.add("check");
            kiln::Result<kiln::UpdateCheck> found =
                service.check_error ? kiln::Result<kiln::UpdateCheck>(kiln::make_error(*service.check_error))
                                    : kiln::Result<kiln::UpdateCheck>(kiln::UpdateCheck{service.update, service.failed_here});
            service.app.post([on_done, found] { on_done(found); });
        }
        void download_and_install(const kiln::UpdateInfo& update, kiln::UpdateProgress,
                                  std::function<void(kiln::Status)> on_done) override {
            service.calls.add("install " + update.version + " from " + update.url);
            kiln::Status s = service.install_error ? kiln::Status(kiln::make_error(*service.install_error)) : kiln::Status();
            service.app.post([on_done, s] { on_done(s); });
        }
        FakeUpdaters& service;
    };

    std::optional<kiln::RolledBack> take_rolled_back() override {
        calls.add("take_rolled_back");
        return std::exchange(rolled_back, std::nullopt);
    }

    kiln::Result<std::unique_ptr<kiln::Updater>> updater() override {
        calls.add("updater");
        if (setup_error) return kiln::make_error(*setup_error);
        return std::unique_ptr<kiln::Updater>(std::make_unique<One>(*this));
    }

    fake::Calls& calls;
    fake::FakeApp& app;
    std::optional<std::string> setup_error;
    std::optional<std::string> check_error;
    std::optional<kiln::UpdateInfo> update;
    std::optional<std::string> failed_here;
    std::optional<std::string> install_error;
    std::optional<kiln::RolledBack> rolled_back;
};

kiln::UpdateInfo update_with_notes(std::optional<std::string> notes) {
    kiln::UpdateInfo u;
    u.version = "1.3.0";
    u.notes = std::move(notes);
    u.url = "https://updates.example/nibwright-1.3.0";
    u.signature = "c2ln";
    return u;
}

struct UpdateCheck : ::testing::Test {
    std::shared_ptr<fake::FakeApp> app = fake::FakeApp::make();
    FakeUpdaters updaters{app->calls, *app};
    fake::LogCapture logs;
    int restarts = 0;

    UpdateCheck() {
        app->config_.identity.version = "1.2.3";
        app->updater_service = &updaters;
    }

    void reset() {
        app->calls.list.clear();
        app->dialogs.boxes.clear();
        app->dialogs.answers.clear();
        logs.clear();
        restarts = 0;
    }
    void start(bool manual) {
        nibwright::update::start_check(app->handle(), manual, [this](const kiln::AppHandle&) { ++restarts; });
        app->run_pending();
    }
    // Every step holds a clone of the handle until the check ends.
    void wait_for_the_check_to_end() {
        app->run_pending();
        ASSERT_EQ(app.use_count(), 1) << "the check never ended";
    }
    std::size_t boxes() { return app->dialogs.boxes.size(); }
    kiln::MessageBox box(std::size_t i) { return app->dialogs.boxes.at(i); }
    void answer(std::size_t i, bool accepted) {
        auto cb = std::move(app->dialogs.answers.at(i));
        app->dialogs.answers.at(i) = nullptr;
        cb(accepted);
        app->run_pending();
    }
    // The dialog service lets go of the callback without calling it.
    void drop_answer(std::size_t i) { app->dialogs.answers.at(i) = nullptr; }
    void wait_for_boxes(std::size_t n) { ASSERT_GE(boxes(), n) << "expected " << n << " box(es)"; }
    std::vector<std::string> installs() {
        std::vector<std::string> out;
        for (const auto& c : app->calls.snapshot())
            if (c.rfind("install ", 0) == 0) out.push_back(c);
        return out;
    }
};

const std::string kFailureHint = "\n\nYou can download the latest version from " + download_page() + ".";

TEST_F(UpdateCheck, NoUpdate) {
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "silent");
        reset();
        start(manual);
        wait_for_the_check_to_end();
        std::vector<std::string> want = {"updater", "check"};
        if (manual) want.push_back("message [You have the latest version] Nibwright 1.2.3 is the latest version.");
        EXPECT_EQ(app->calls.snapshot(), want);
        EXPECT_TRUE(logs.lines().empty());
        if (!manual) {
            EXPECT_EQ(boxes(), 0u);
            continue;
        }
        ASSERT_EQ(boxes(), 1u);
        const auto b = box(0);
        EXPECT_EQ(b.title, "You have the latest version");
        EXPECT_EQ(b.message, "Nibwright 1.2.3 is the latest version.");
        EXPECT_EQ(b.kind, kiln::MessageKind::Info);
        EXPECT_FALSE(b.buttons);
    }
}

// The newest version failed its trial start here: not offered, and only the
// manual check says why.
TEST_F(UpdateCheck, AVersionThatFailedHereIsNotOfferedAndTheManualCheckSaysSo) {
    updaters.failed_here = "1.3.0";
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "silent");
        reset();
        start(manual);
        wait_for_the_check_to_end();
        EXPECT_TRUE(installs().empty());
        EXPECT_TRUE(logs.lines().empty());
        if (!manual) {
            EXPECT_EQ(boxes(), 0u);
            continue;
        }
        ASSERT_EQ(boxes(), 1u);
        EXPECT_EQ(box(0).title, "No update to install");
        EXPECT_EQ(box(0).message,
                  "Nibwright 1.3.0 is the newest version, but it could not start on this computer, so it is not offered "
                  "again. Nibwright 1.2.3 stays; a later version will be offered when there is one.");
        EXPECT_FALSE(box(0).buttons);
    }
}

TEST_F(UpdateCheck, ARestoredVersionSaysWhatHappenedOnce) {
    nibwright::tell_if_rolled_back(app->handle());
    EXPECT_EQ(boxes(), 0u) << "nothing to tell";
    updaters.rolled_back = kiln::RolledBack{"1.3.0", "1.2.3"};
    nibwright::tell_if_rolled_back(app->handle());
    nibwright::tell_if_rolled_back(app->handle());
    ASSERT_EQ(boxes(), 1u);
    EXPECT_EQ(box(0).title, "The update could not start");
    EXPECT_EQ(box(0).message, "Nibwright 1.3.0 could not start on this computer, so Nibwright 1.2.3 was restored.");
    EXPECT_EQ(box(0).kind, kiln::MessageKind::Warning);
}

TEST_F(UpdateCheck, EveryFailureIsLoggedAndShownOnlyWhenAskedFor) {
    struct Case {
        const char* name;
        std::optional<std::string> setup_error, check_error, install_error;
        bool accept;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"updater cannot be set up", "no updater public key is configured", {}, {}, false,
         "no updater public key is configured"},
        {"manifest unreachable", {}, "could not download the update manifest: Connection refused", {}, false,
         "could not download the update manifest: Connection refused"},
        {"install fails after the offer was accepted", {}, {}, "the update signature does not match the package",
         true, "the update signature does not match the package"},
    };
    for (const auto& c : cases) {
        for (const bool manual : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (manual ? ", manual" : ", silent"));
            reset();
            updaters.setup_error = c.setup_error;
            updaters.check_error = c.check_error;
            updaters.install_error = c.install_error;
            updaters.update = update_with_notes("Faster.");
            start(manual);
            std::size_t first_failure_box = 0;
            if (c.accept) {
                wait_for_boxes(1);
                answer(0, true);
                first_failure_box = 1;
            }
            wait_for_the_check_to_end();

            std::vector<std::string> want_logs;
            if (c.accept) want_logs.push_back(kTarget + " INFO installing update 1.3.0");
            want_logs.push_back(kTarget + " ERROR update check failed: " + c.error);
            EXPECT_EQ(logs.lines(), want_logs);
            EXPECT_EQ(restarts, 0);
            if (!manual) {
                EXPECT_EQ(boxes(), first_failure_box);
                continue;
            }
            ASSERT_EQ(boxes(), first_failure_box + 1);
            const auto b = box(first_failure_box);
            EXPECT_EQ(b.title, "Could not check for updates");
            EXPECT_EQ(b.message, c.error + kFailureHint);
            EXPECT_EQ(b.kind, kiln::MessageKind::Warning);
            EXPECT_FALSE(b.buttons);
        }
    }
}

TEST_F(UpdateCheck, AcceptedOfferInstallsThenRestarts) {
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "silent");
        reset();
        updaters.update = update_with_notes("\n\n  Drafts save faster.\n\nFewer crashes.  \n\n");
        start(manual);
        wait_for_boxes(1);
        const auto offer = box(0);
        EXPECT_EQ(offer.title, "Update available");
        EXPECT_EQ(offer.message, "Nibwright 1.3.0 is available.\n\nDrafts save faster.\n\nFewer crashes.");
        EXPECT_EQ(offer.kind, kiln::MessageKind::Info);
        ASSERT_TRUE(offer.buttons);
        EXPECT_EQ(offer.buttons->first, "Install and Restart");
        EXPECT_EQ(offer.buttons->second, "Later");
        EXPECT_TRUE(offer.scrollable) << "notes come from outside and may be long";
        // Nothing is installed before the user answers.
        app->run_pending();
        EXPECT_TRUE(installs().empty());
        EXPECT_TRUE(logs.lines().empty());

        answer(0, true);
        wait_for_the_check_to_end();
        EXPECT_EQ(logs.lines(), std::vector<std::string>{kTarget + " INFO installing update 1.3.0"});
        EXPECT_EQ(installs(), std::vector<std::string>{"install 1.3.0 from https://updates.example/nibwright-1.3.0"});
        EXPECT_EQ(restarts, 1);
        EXPECT_EQ(boxes(), 1u);
    }
}

TEST_F(UpdateCheck, DeclinedOrUnansweredOfferLeavesNoTrace) {
    for (const bool drop : {false, true}) {
        for (const bool manual : {false, true}) {
            SCOPED_TRACE(std::string(drop ? "closed without an answer" : "Later") + (manual ? ", manual" : ", silent"));
            reset();
            updaters.update = update_with_notes(std::nullopt);
            start(manual);
            wait_for_boxes(1);
            EXPECT_EQ(box(0).message, "Nibwright 1.3.0 is available.");
            app->run_pending();
            EXPECT_GT(app.use_count(), 1) << "the check did not wait for the answer";
            if (drop) drop_answer(0);
            else answer(0, false);
            wait_for_the_check_to_end();
            EXPECT_TRUE(logs.lines().empty());
            EXPECT_TRUE(installs().empty());
            EXPECT_EQ(restarts, 0);
            EXPECT_EQ(boxes(), 1u);
        }
    }
    // Nothing was remembered: the next check offers the same update again.
    start(false);
    wait_for_boxes(2);
    EXPECT_EQ(box(1).title, "Update available");
    drop_answer(1);
    wait_for_the_check_to_end();
}

// One check at a time: a check asked for while one runs starts nothing of
// its own. A manual one makes the running check report as a manual one (up
// to date, failures, and the Offer unless it is on screen already).
TEST_F(UpdateCheck, ACheckAskedForWhileOneRunsJoinsIt) {
    const std::string offer = "Update available", latest = "You have the latest version",
                      failed = "Could not check for updates";
    struct Case {
        const char* name;
        bool first_manual, second_manual;
        bool second_after_offer;  // asked for while the Offer is on screen
        bool update;
        std::optional<std::string> check_error, install_error;
        std::vector<std::string> titles;  // every box shown, in order
    };
    const std::vector<Case> cases = {
        {"silent, then manual: no update", false, true, false, false, {}, {}, {latest}},
        {"silent, then manual: failure", false, true, false, false, "unreachable", {}, {failed}},
        {"silent, then manual: one Offer", false, true, false, true, {}, {}, {offer}},
        {"manual once the Offer is shown: no second Offer, its failure shown", false, true, true, true, {},
         "the update signature does not match the package", {offer, failed}},
        {"silent once the Offer is shown", false, false, true, true, {}, "bad package", {offer}},
        {"manual, then silent", true, false, false, false, {}, {}, {latest}},
        {"manual, then manual", true, true, false, false, {}, {}, {latest}},
        {"silent, then silent", false, false, false, true, {}, {}, {offer}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        updaters.check_error = c.check_error;
        updaters.install_error = c.install_error;
        updaters.update = c.update ? std::optional<kiln::UpdateInfo>(update_with_notes("Notes.")) : std::nullopt;
        const auto ask = [&](bool manual) {
            nibwright::update::start_check(app->handle(), manual, [this](const kiln::AppHandle&) { ++restarts; });
        };
        ask(c.first_manual);
        if (c.second_after_offer) {
            app->run_pending();
            wait_for_boxes(1);
        }
        ask(c.second_manual);
        app->run_pending();
        if (c.update) {
            ASSERT_GE(boxes(), 1u);
            answer(0, c.install_error.has_value());
        }
        wait_for_the_check_to_end();
        std::vector<std::string> titles;
        for (const auto& b : app->dialogs.boxes) titles.push_back(b.title);
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(app->calls.count("updater"), 1);
        EXPECT_EQ(app->calls.count("check"), 1);
        EXPECT_LE(installs().size(), 1u);
    }
    // Once a check has ended, the next one runs anew.
    reset();
    updaters.check_error.reset();
    updaters.update.reset();
    start(true);
    wait_for_the_check_to_end();
    EXPECT_EQ(app->calls.count("check"), 1);
    EXPECT_EQ(boxes(), 1u);
}

TEST_F(UpdateCheck, WithoutAnUpdaterServiceTheCheckFails) {
    app->updater_service = nullptr;
    start(true);
    wait_for_the_check_to_end();
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].rfind(kTarget + " ERROR update check failed: ", 0), 0u) << logs.lines()[0];
    ASSERT_EQ(boxes(), 1u);
    EXPECT_EQ(box(0).title, "Could not check for updates");
}

// The real follow-up: the quit handshake with the page, then the restart.
// This is the only test here that uses the process-wide handshake.
TEST_F(UpdateCheck, InstalledUpdateAsksThePageToSaveThenRestarts) {
    app->add_window("main");
    updaters.update = update_with_notes("Notes.");
    nibwright::check_for_updates(app->handle(), false);
    app->run_pending();
    wait_for_boxes(1);
    answer(0, true);
    // The page never acknowledges: the restart comes after the flush time-out.
    EXPECT_EQ(app->calls.count("restart"), 0);
    app->advance(nibwright::flush::kFlushTimeout);
    ASSERT_EQ(app->calls.count("restart"), 1);
    const auto calls = app->calls.snapshot();
    const auto quit = std::find_if(calls.begin(), calls.end(), [](const auto& c) {
        return c.rfind(fake::flush_event_call("nibwright:quit"), 0) == 0;
    });
    const auto install = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.rfind("install ", 0) == 0; });
    const auto asked = std::find(calls.begin(), calls.end(), "main: ask_to_close");
    const auto restart = std::find(calls.begin(), calls.end(), "restart");
    ASSERT_NE(quit, calls.end());
    EXPECT_LT(install, quit);
    // The page's own guard has its say before the restart.
    EXPECT_LT(quit, asked);
    EXPECT_LT(asked, restart);
}

TEST(UpdateText, NotesLoseUnicodeWhiteSpaceAtBothEndsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"   ", ""},
        {"\t\n\v\f\r ", ""},
        {"\n\nNotes\n\n", "Notes"},
        {"  two\n\nparagraphs  ", "two\n\nparagraphs"},
        {"\u00a0nbsp\u00a0", "nbsp"},
        {"\u0085next line\u0085", "next line"},
        {"\u3000ideographic\u3000", "ideographic"},
        {"\u2028\u2029separators\u202f\u205f", "separators"},
        {"\u1680\u2000\u200aspaces", "spaces"},
        // Not White_Space: zero-width space, byte-order mark, word joiner.
        {"\u200bkept\u200b", "\u200bkept\u200b"},
        {"\ufeffkept\ufeff", "\ufeffkept\ufeff"},
        {"\u2060kept", "\u2060kept"},
        {"caf\u00e9 ", "caf\u00e9"},
        {" \u65e5\u672c ", "\u65e5\u672c"},
        {" \U0001F600 ", "\U0001F600"},
        // Bytes that are not UTF-8 are text, not white space.
        {" \xff ", "\xff"},
        {" \xc2", "\xc2"},
        {"\xe3\x80 ", "\xe3\x80"},
        {"\xc0\xa0x", "\xc0\xa0x"},  // an overlong space is no space
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space(in), want) << "input: " << in;
}

TEST(UpdateText, LongNotesAreCutAtALineOrWordWithAnEllipsis) {
    const std::size_t max = nibwright::update::kMaxShownNotes;
    const std::string ellipsis = "\u2026";
    const auto repeat = [](const std::string& unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    const std::string line = repeat("x", 99) + "\n";  // 100 characters
    const std::string words = repeat("word ", max);    // a space every five
    struct Case {
        const char* name;
        std::string notes;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"short", "Faster.\n\nFewer crashes.", "Faster.\n\nFewer crashes."},
        {"exactly the limit", std::string(max, 'a'), std::string(max, 'a')},
        {"multibyte, exactly the limit", repeat("\u00e9", max), repeat("\u00e9", max)},
        {"one past the limit, one word", std::string(max + 1, 'a'), std::string(max, 'a') + ellipsis},
        {"lines: cut at the last whole line", repeat(line, 100),
         repeat(line, max / 100 - 1) + std::string(99, 'x') + "\n" + ellipsis},
        {"words without line breaks: cut at a word", words, repeat("word ", max / 5 - 1) + "word" + ellipsis},
        {"a single huge word", std::string(1 << 20, 'z'), std::string(max, 'z') + ellipsis},
        // Two- three- and four-byte characters at the cut: whole ones only.
        {"two-byte word", repeat("\u00e9", max + 10), repeat("\u00e9", max) + ellipsis},
        {"three-byte word", repeat("\u65e5", max + 1), repeat("\u65e5", max) + ellipsis},
        {"four-byte word", "a" + repeat("\U0001F600", max), "a" + repeat("\U0001F600", max - 1) + ellipsis},
        // A line break too near the start is not worth the loss: a word cut.
        {"early line break", "Intro\n" + words, "Intro\n" + repeat("word ", (max - 6) / 5 - 1) + "word" + ellipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = nibwright::update::shorten_notes(c.notes);
        EXPECT_EQ(got, c.want);
        // Valid UTF-8 in, valid UTF-8 out.
        for (std::size_t at = 0; at < got.size();) {
            const auto seq = kiln::utf8::decode(got, at);
            ASSERT_TRUE(seq.code_point) << "ill-formed at byte " << at;
            at += seq.length;
        }
    }
    // The Offer shows the cut notes after the version line.
    const std::string message = offer_message("2.0.0", "\n" + std::string(1 << 20, 'z') + "\n");
    EXPECT_EQ(message, "Nibwright 2.0.0 is available.\n\n" + std::string(max, 'z') + ellipsis);
}

TEST(UpdateText, OfferSaysTheVersionAndTheNotesWhenThereAreAny) {
    EXPECT_EQ(offer_message("2.0.0", ""), "Nibwright 2.0.0 is available.");
    EXPECT_EQ(offer_message("2.0.0", " \n\u00a0\n "), "Nibwright 2.0.0 is available.");
    EXPECT_EQ(offer_message("2.0.0", "\n\nBetter.\n"), "Nibwright 2.0.0 is available.\n\nBetter.");
    EXPECT_EQ(download_page().find("://"), std::string::npos);
    EXPECT_EQ(download_page().substr(download_page().size() - 9), "/download");
    EXPECT_EQ(download_page().find("//"), std::string::npos);
}

}  // namespace
