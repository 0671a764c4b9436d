// Download saving against a recording fake of the framework and a real
// temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>

#include "download.h"
#include "fake_app.h"

namespace fs = std::filesystem;
using nibwright::handle_download;
using namespace nibwright::download;
using Kind = kiln::DownloadEvent::Kind;
using Outcome = kiln::DownloadEvent::Outcome;

namespace {

const std::string kFailedLine = "nibwright_lib::download ERROR a download failed";

void write(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Names and contents of the folder's entries, to compare before and after.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out[e.path().filename().string()] = e.is_directory() ? "<dir>" : read(e.path());
    return out;
}

TEST(DownloadPaths, TemporaryFileLiesBesideTheChosenFile) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        const char* chosen;
        std::string temporary;
    } cases[] = {
        {"/home/u/Documents/report.pdf", "/home/u/Documents/.report.pdf.nibwright-download"},
        {"/tmp/a b/r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x9D.txt", "/tmp/a b/.r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x9D.txt.nibwright-download"},
        {"/tmp/.hidden", "/tmp/..hidden.nibwright-download"},
        {"/tmp/no-extension", "/tmp/.no-extension.nibwright-download"},
        {"/tmp/back\\..\\slash", "/tmp/.back\\..\\slash.nibwright-download"},
        {"/tmp/...", "/tmp/.....nibwright-download"},
        {"/tmp/line\nbreak", "/tmp/.line\nbreak.nibwright-download"},
        // No last component: the name part is empty, the folder stays.
        {"/tmp/x/", "/tmp/x/..nibwright-download"},
        {"/tmp/x/..", "/tmp/x/..nibwright-download"},
        {"/tmp/...", "/tmp/.....nibwright-download"},
        {"/", "/..nibwright-download"},
        // Invalid UTF-8: one replacement character per maximal bad subpart.
        {"/tmp/bad\xFF\xFE.txt", "/tmp/.bad" + fffd + fffd + ".txt.nibwright-download"},
        {"/tmp/cut\xE2\x82", "/tmp/.cut" + fffd + ".nibwright-download"},
        {"/tmp/cut\xF0\x9F\x93.txt", "/tmp/.cut" + fffd + ".txt.nibwright-download"},
        {"/tmp/overlong\xC0\xAF", "/tmp/.overlong" + fffd + fffd + ".nibwright-download"},
        {"/tmp/surrogate\xED\xA0\x80", "/tmp/.surrogate" + fffd + fffd + fffd + ".nibwright-download"},
        {"/tmp/big\xF4\x90\x80\x80", "/tmp/.big" + fffd + fffd + fffd + fffd + ".nibwright-download"},
        {"/tmp/lone\x80x", "/tmp/.lone" + fffd + "x.nibwright-download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        const fs::path chosen(c.chosen);
        const fs::path temp = temporary_path(chosen);
        EXPECT_EQ(temp.string(), c.temporary);
        // Whatever the name, the temporary file is one plain name in the
        // chosen file's folder.
        EXPECT_EQ(temp.parent_path(), chosen.parent_path());
        const std::string leaf = temp.filename().string();
        EXPECT_NE(leaf, ".");
        EXPECT_NE(leaf, "..");
        EXPECT_EQ(leaf.find('/'), std::string::npos);
    }
}

TEST(DownloadPaths, TemporaryNameStaysWithinTheNameLimit) {
    const std::size_t kMax = 244;  // what the web view leaves of 255 bytes
    const std::string e_acute = "\xC3\xA9";
    const struct {
        std::string name;
        bool long_form;
    } cases[] = {
        {"report.pdf", true},
        {std::string(224, 'a'), true},                     // 1 + 224 + 19 = 244: fits exactly
        {std::string(225, 'a'), false},
        {std::string(250, 'b') + ".pdf", false},           // 254 bytes
        {std::string(255, 'c'), false},
        {std::string(120, 'x') + [] { std::string s; for (int i = 0; i < 60; ++i) s += "\xC3\xA9"; return s; }(), false},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        const fs::path final = fs::path("/home/u/Documents") / c.name;
        const fs::path temp = temporary_path(final, kMax);
        const std::string leaf = temp.filename().string();
        EXPECT_EQ(temp.parent_path(), final.parent_path());
        EXPECT_LE(leaf.size(), kMax);
        EXPECT_EQ(leaf.front(), '.');
        EXPECT_TRUE(leaf.ends_with(".nibwright-download")) << leaf;
        EXPECT_EQ(leaf == "." + c.name + ".nibwright-download", c.long_form) << leaf;
        // Whole characters only, the same name every time, one per final name.
        EXPECT_EQ(lossy_utf8(leaf), leaf);
        EXPECT_EQ(temporary_path(final, kMax), temp);
        EXPECT_TRUE(seen.insert(leaf).second) << leaf;
        if (!c.long_form) {
            EXPECT_GE(leaf.size(), kMax - 4) << "cut shorter than needed: " << leaf;
        }
    }
    // Names that differ only past the cut still get names of their own.
    const std::string stem(240, 'd');
    EXPECT_NE(temporary_path("/t/" + stem + "1.txt", kMax), temporary_path("/t/" + stem + "2.txt", kMax));
    EXPECT_EQ(temporary_path("/t/x.txt"), fs::path("/t/.x.txt.nibwright-download"));
}

TEST(DownloadPaths, BesideNamesKeepTheExtensionAndTheLimit) {
    const struct {
        std::string name;
        unsigned n;
        std::string beside;
    } cases[] = {
        {"report.pdf", 1, "report (1).pdf"},
        {"report.pdf", 12, "report (12).pdf"},
        {"archive.tar.gz", 2, "archive (2).tar.gz"},
        {"no-extension", 1, "no-extension (1)"},
        {".profile", 1, ".profile (1)"},
        {"two.dots.txt", 1, "two.dots (1).txt"},
        {".tar.gz", 1, ".tar (1).gz"},
    };
    for (const auto& c : cases) EXPECT_EQ(beside_name(c.name, c.n), c.beside) << c.name;

    // At the limit the stem gives way, never inside a character.
    std::string long_name;
    for (int i = 0; i < 125; ++i) long_name += "\xC3\xA9";  // 250 bytes
    long_name += ".txt";                                      // 254
    const std::string b = beside_name(long_name, 3);
    EXPECT_LE(b.size(), 255u);
    EXPECT_TRUE(b.ends_with(" (3).txt")) << b;
    EXPECT_EQ(lossy_utf8(b), b);
    // An extension that would leave no room is cut like the rest.
    const std::string odd = "a." + std::string(254, 'x');
    EXPECT_LE(beside_name(odd, 1).size(), 255u);
    EXPECT_TRUE(beside_name(odd, 1).ends_with(" (1)"));
}

TEST(DownloadPaths, ProposedNameIsTheSuggestionsLastComponentOnly) {
    const struct {
        const char* destination;
        std::optional<std::string> name;
    } cases[] = {
        {"/home/u/Downloads/report.txt", "report.txt"},
        {"/home/u/Downloads/../../../etc/passwd", "passwd"},
        {"/home/u/Downloads/..", std::nullopt},
        {"/home/u/Downloads/.", std::nullopt},
        {"/home/u/Downloads/", std::nullopt},
        {"", std::nullopt},
        {"report.txt", "report.txt"},
        {"/dl/a\x01" "b\nc\x7F.txt", "a_b_c_.txt"},
        {"/dl/\xC2\x85next-line", "_next-line"},
        // A right-to-left override would show "evil.exe" as "evilexe.txt".
        {"/dl/evil\xE2\x80\xAEtxt.exe", "evil_txt.exe"},
        {"/dl/iso\xE2\x81\xA6late", "iso_late"},
        {"/dl/bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
        {"/dl/caf\xC3\xA9 \xE2\x80\x94 notes.txt", "caf\xC3\xA9 \xE2\x80\x94 notes.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(proposed_name(c.destination), c.name);
    }
}

TEST(DownloadTables, EntriesAreKeyedByTheDownloadNotOnlyItsUrl) {
    PendingDownloads pending;
    const Key first{"https://app/x", 1}, second{"https://app/x", 2};
    pending.put(first, {"/a/.x.nibwright-download", "/a/x"});
    pending.put(second, {"/b/.x.nibwright-download", "/b/x"});
    pending.put(second, {"/c/.x.nibwright-download", "/c/x"});  // replaces
    auto a = pending.take(first);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->final, "/a/x");
    auto b = pending.take(second);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->temporary, "/c/.x.nibwright-download");
    EXPECT_FALSE(pending.take(first));
    EXPECT_FALSE(pending.take({"https://app/X", 1}));  // byte for byte

    DeclinedDownloads declined;
    declined.mark(first);
    EXPECT_FALSE(declined.take(second));
    EXPECT_TRUE(declined.take(first));
    EXPECT_FALSE(declined.take(first));
}

struct DownloadTest : ::testing::Test {
    std::shared_ptr<fake::FakeApp> app = fake::FakeApp::make();
    std::shared_ptr<fake::FakeWindow> main_backend = app->add_window("main");
    kiln::Window window{main_backend};
    fake::LogCapture logs;
    fs::path dir;

    void SetUp() override {
        dir = fs::temp_directory_path() / ("nw-download-test-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(dir, fs::perms::owner_all, ignored);
        fs::remove_all(dir, ignored);
    }

    // Ids unique across the whole test program: the tables are process-wide.
    static std::uint64_t fresh_id() {
        static std::uint64_t last = 1000;
        return ++last;
    }

    // A request as the framework makes it, and the user's answer in the save
    // dialog; returns whether the download was allowed and where it goes.
    std::pair<bool, fs::path> request(const std::string& url, std::uint64_t id,
                                      const std::optional<fs::path>& answer) {
        kiln::DownloadEvent e;
        e.kind = Kind::Requested;
        e.url = url;
        e.id = id;
        e.destination = "/home/u/Downloads/suggested.txt";
        std::optional<kiln::DownloadAnswer> decided;
        handle_download(window, e, [&](kiln::DownloadAnswer a) { decided = std::move(a); });
        EXPECT_FALSE(decided) << "decided before the dialog answered";
        app->dialogs.answer_save(answer);
        EXPECT_TRUE(decided) << "no decision after the dialog answered";
        if (!decided || !decided->file) return {false, {}};
        EXPECT_EQ(decided->shown_as, answer.value_or(fs::path()));
        return {true, *decided->file};
    }
    // The finish report; returns where the handler said the data is.
    std::optional<fs::path> finish(const std::string& url, std::uint64_t id, Outcome outcome,
                                   const fs::path& where = {}, bool active = true) {
        kiln::DownloadEvent e;
        e.kind = Kind::Finished;
        e.url = url;
        e.id = id;
        e.destination = where;
        e.outcome = outcome;
        e.window_active = active;
        std::optional<kiln::DownloadAnswer> settled;
        handle_download(window, e, [&](kiln::DownloadAnswer a) { settled = std::move(a); });
        EXPECT_TRUE(settled) << "the handler did not say where the data is";
        last_note = settled ? settled->note : "";
        return settled ? settled->file : std::nullopt;
    }
    void finish(const std::string& url, std::uint64_t id, bool success, const fs::path& where = {}) {
        finish(url, id, success ? Outcome::Complete : Outcome::Failed, where);
    }
    std::string last_note;
    std::vector<std::string> boxes() {
        std::vector<std::string> out;
        for (const auto& b : app->dialogs.boxes)
            out.push_back(b.title + " | " + b.message + (b.kind == kiln::MessageKind::Error ? " | error" : " | ?"));
        return out;
    }
    const std::vector<std::string> kFailedBox{
        "Download failed | Nibwright could not save the file. Try again. | error"};
};

TEST_F(DownloadTest, RequestShowsTheDialogAndPointsTheViewAtAFreshTemporaryFile) {
    const fs::path final = dir / "report.txt";
    const fs::path temp = dir / ".report.txt.nibwright-download";
    write(temp, "left over from an earlier attempt");
    const auto id = fresh_id();

    auto [allowed, destination] = request("https://app.test/download/report.txt", id, final);
    EXPECT_TRUE(allowed);
    EXPECT_EQ(destination, temp);
    EXPECT_FALSE(fs::exists(temp)) << "the stale temporary file was not deleted";
    EXPECT_EQ(app->calls.snapshot(), std::vector<std::string>{"save_file title= folder=/home/u/Downloads "
                                                              "name=suggested.txt owner=main"});

    // The view writes the temporary file; the finish report moves it into place.
    write(temp, "the whole report");
    finish("https://app.test/download/report.txt", id, true, temp);
    EXPECT_EQ(listing(dir), (std::map<std::string, std::string>{{"report.txt", "the whole report"}}));
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(boxes().empty());
}

TEST_F(DownloadTest, FinishReportTable) {
    struct Case {
        const char* name;
        bool allow;           // the user chooses a file (else cancels)
        bool view_writes;     // the temporary file exists at the finish
        bool success;
        std::function<void(const fs::path& final)> before_finish;
        std::map<std::string, std::string> after;  // the folder afterwards
        std::vector<std::string> log_lines;
        bool box;
    };
    const std::string kPrevious = "the user's earlier file";
    const auto rename_line = [](const std::string& why) {
        return "nibwright_lib::download ERROR could not move the download into place: " + why;
    };
    const std::vector<Case> cases = {
        {"saved over an existing file", true, true, true, nullptr, {{"f.txt", "new bytes"}}, {}, false},
        {"declined", false, false, false, nullptr, {{"f.txt", kPrevious}}, {}, false},
        {"failed after it was allowed", true, true, false, nullptr, {{"f.txt", kPrevious}}, {kFailedLine}, true},
        {"failed before anything was written", true, false, false, nullptr, {{"f.txt", kPrevious}}, {kFailedLine},
         true},
        {"reported complete but the file is gone", true, false, true, nullptr, {{"f.txt", kPrevious}},
         {rename_line("No such file or directory"), kFailedLine}, true},
        {"a folder now stands at the chosen name", true, true, true,
         [](const fs::path& final) {
             fs::remove(final);
             fs::create_directory(final);
             write(final / "inside", "kept");
         },
         {{"f.txt", "<dir>"}}, {rename_line("Is a directory"), kFailedLine}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        logs.clear();
        app->dialogs.boxes.clear();
        const fs::path final = dir / "f.txt";
        write(final, kPrevious);
        const auto id = fresh_id();
        const std::string url = "https://app.test/download/f";

        auto [allowed, temp] = request(url, id, c.allow ? std::optional(final) : std::nullopt);
        EXPECT_EQ(allowed, c.allow);
        if (c.view_writes) write(temp, "new bytes");
        if (c.before_finish) c.before_finish(final);
        finish(url, id, c.success, temp);

        EXPECT_EQ(listing(dir), c.after);
        EXPECT_EQ(logs.lines(), c.log_lines);
        EXPECT_EQ(boxes(), c.box ? kFailedBox : std::vector<std::string>{});
        if (fs::is_directory(final)) {
            EXPECT_EQ(read(final / "inside"), "kept");
        }
    }
}

TEST_F(DownloadTest, RenameIntoARemovedFolderFailsCleanly) {
    const fs::path sub = dir / "gone";
    fs::create_directory(sub);
    const auto id = fresh_id();
    auto [allowed, temp] = request("https://app.test/download/g", id, sub / "g.txt");
    ASSERT_TRUE(allowed);
    fs::remove_all(sub);
    finish("https://app.test/download/g", id, true, temp);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "nibwright_lib::download ERROR could not move the download into place: "
                                "No such file or directory",
                                kFailedLine}));
    EXPECT_EQ(boxes(), kFailedBox);
    EXPECT_FALSE(fs::exists(sub));
}

TEST_F(DownloadTest, ADownloadThatFailsWhileTheDialogIsOpenIsReportedOnce) {
    const std::string url = "https://app.test/download/cut-short";
    const auto id = fresh_id();
    kiln::DownloadEvent e;
    e.kind = Kind::Requested;
    e.url = url;
    e.id = id;
    e.destination = "/home/u/Downloads/cut-short.txt";
    std::optional<kiln::DownloadAnswer> decided;
    handle_download(window, e, [&](kiln::DownloadAnswer a) { decided = std::move(a); });
    // The connection breaks before the user has chosen.
    finish(url, id, false);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{kFailedLine});
    EXPECT_EQ(boxes(), kFailedBox);
    // The late answer is handed on (the web view ignores it) and adds nothing.
    app->dialogs.answer_save(dir / "cut-short.txt");
    EXPECT_TRUE(decided);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{kFailedLine});
    EXPECT_EQ(boxes(), kFailedBox);
    EXPECT_TRUE(listing(dir).empty());
}

TEST_F(DownloadTest, APlaceTheViewCannotWriteToIsNamedNotRetried) {
    const std::string url = "https://app.test/download/p";
    const auto id = fresh_id();
    auto [allowed, temp] = request(url, id, dir / "p.txt");
    ASSERT_TRUE(allowed);
    kiln::DownloadEvent e;
    e.kind = Kind::Finished;
    e.url = url;
    e.id = id;
    e.outcome = Outcome::Failed;
    e.problem = "its name is not valid UTF-8";
    handle_download(window, e, [](kiln::DownloadAnswer) {});
    EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                "nibwright_lib::download ERROR a download could not be saved: its name is not valid UTF-8"});
    EXPECT_EQ(boxes(), std::vector<std::string>{"Download failed | Nibwright could not save the file: its name is not "
                                                "valid UTF-8. Choose another name or folder. | error"});
    EXPECT_TRUE(listing(dir).empty());
}

TEST_F(DownloadTest, UnknownDownloadsAreReportedOnlyWhenTheyFailed) {
    finish("https://app.test/never-requested", fresh_id(), true);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(boxes().empty());
    finish("https://app.test/never-requested", fresh_id(), false);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{kFailedLine});
    EXPECT_EQ(boxes(), kFailedBox);
}

TEST_F(DownloadTest, TwoDownloadsOfOneUrlAtOnceBothLand) {
    const std::string url = "https://app.test/download/report.txt";
    const auto first = fresh_id(), second = fresh_id();
    auto [a_ok, a_temp] = request(url, first, dir / "a.txt");
    auto [b_ok, b_temp] = request(url, second, dir / "b.txt");
    ASSERT_TRUE(a_ok && b_ok);
    write(a_temp, "first");
    write(b_temp, "second");
    // The first to finish takes its own paths, not the later request's.
    finish(url, first, true, a_temp);
    finish(url, second, true, b_temp);
    EXPECT_EQ(listing(dir), (std::map<std::string, std::string>{{"a.txt", "first"}, {"b.txt", "second"}}));
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DownloadTest, AnUnclearedDeclineDoesNotHideALaterFailure) {
    const std::string url = "https://app.test/download/broken";
    // Declined, and the view never reports that download as finished.
    EXPECT_FALSE(request(url, fresh_id(), std::nullopt).first);
    // The next download of the same URL fails: the user hears of it.
    const auto id = fresh_id();
    ASSERT_TRUE(request(url, id, dir / "x.txt").first);
    finish(url, id, false);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{kFailedLine});
    EXPECT_EQ(boxes(), kFailedBox);

    // Without ids (a view that cannot tell downloads apart) the newer
    // request clears the older mark all the same.
    logs.clear();
    app->dialogs.boxes.clear();
    const std::string other = "https://app.test/download/no-ids";
    EXPECT_FALSE(request(other, 0, std::nullopt).first);
    ASSERT_TRUE(request(other, 0, dir / "y.txt").first);
    finish(other, 0, false);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{kFailedLine});
    EXPECT_EQ(boxes(), kFailedBox);
    EXPECT_TRUE(listing(dir).empty());
}

struct FakeNotifications final : kiln::NotificationService {
    std::vector<std::string> shown;
    kiln::Status notify(const std::string& title, const std::string& body, std::function<void(kiln::Status)>) override {
        shown.push_back(title + " | " + body);
        return {};
    }
};

TEST_F(DownloadTest, ADownloadThatMayBeIncompleteNeverReplacesAFile) {
    const std::string url = "https://app.test/export";
    const fs::path final = dir / "book.txt";

    // Nothing at the chosen name: it lands there.
    auto id = fresh_id();
    auto [ok, temp] = request(url, id, final);
    ASSERT_TRUE(ok);
    write(temp, "first export");
    EXPECT_EQ(finish(url, id, Outcome::Unconfirmed, temp), final);
    EXPECT_EQ(last_note, "");

    // The user's file is there now: the next two go beside it, each under a
    // free name, and the user is told.
    for (const char* expected : {"book (1).txt", "book (2).txt"}) {
        id = fresh_id();
        std::tie(ok, temp) = request(url, id, final);
        ASSERT_TRUE(ok);
        write(temp, std::string("export for ") + expected);
        EXPECT_EQ(finish(url, id, Outcome::Unconfirmed, temp), dir / expected);
        EXPECT_NE(last_note.find(expected), std::string::npos) << last_note;
    }
    EXPECT_EQ(listing(dir), (std::map<std::string, std::string>{{"book.txt", "first export"},
                                                                {"book (1).txt", "export for book (1).txt"},
                                                                {"book (2).txt", "export for book (2).txt"}}));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("nibwright_lib::download WARN ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("book (1).txt"), std::string::npos) << lines[0];
    EXPECT_TRUE(boxes().empty());

    // A whole one replaces the file, as the user asked.
    id = fresh_id();
    std::tie(ok, temp) = request(url, id, final);
    write(temp, "complete");
    EXPECT_EQ(finish(url, id, Outcome::Complete, temp), final);
    EXPECT_EQ(read(final), "complete");
}

TEST_F(DownloadTest, ACancelledDownloadLeavesNothingAndIsNoFailure) {
    const fs::path final = dir / "keep.txt";
    write(final, "the user's file");
    const auto id = fresh_id();
    auto [ok, temp] = request("https://app.test/slow", id, final);
    ASSERT_TRUE(ok);
    write(temp, "half of it");
    EXPECT_EQ(finish("https://app.test/slow", id, Outcome::Cancelled, temp), std::nullopt);
    EXPECT_EQ(listing(dir), (std::map<std::string, std::string>{{"keep.txt", "the user's file"}}));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"nibwright_lib::download INFO a download was cancelled"});
    EXPECT_TRUE(boxes().empty());

    // Declined in the dialog, then reported cancelled by the view: nothing at all.
    logs.clear();
    const auto declined = fresh_id();
    EXPECT_FALSE(request("https://app.test/slow", declined, std::nullopt).first);
    EXPECT_EQ(finish("https://app.test/slow", declined, Outcome::Cancelled), std::nullopt);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DownloadTest, AFinishedDownloadIsAnnouncedOnlyWhenTheWindowIsNotInFront) {
    FakeNotifications notes;
    app->notification_service = &notes;
    const std::string url = "https://app.test/download/report.txt";
    const struct {
        bool active;
        Outcome outcome;
        bool announced;
    } cases[] = {
        {true, Outcome::Complete, false},
        {false, Outcome::Complete, true},
        {false, Outcome::Failed, false},
        {false, Outcome::Cancelled, false},
    };
    for (const auto& c : cases) {
        notes.shown.clear();
        const auto id = fresh_id();
        auto [ok, temp] = request(url, id, dir / "r.txt");
        ASSERT_TRUE(ok);
        write(temp, "report");
        finish(url, id, c.outcome, temp, c.active);
        EXPECT_EQ(notes.shown.size(), c.announced ? 1u : 0u);
        if (c.announced && !notes.shown.empty()) {
            EXPECT_EQ(notes.shown[0], "Download complete | r.txt was saved in " + dir.string());
        }
    }
    app->notification_service = nullptr;
}

TEST_F(DownloadTest, RenameWithoutReplacingLeavesBothFilesWhenTheNameIsTaken) {
    write(dir / "a", "new");
    write(dir / "b", "old");
    EXPECT_EQ(rename_no_replace(dir / "a", dir / "b"), std::errc::file_exists);
    EXPECT_EQ(listing(dir), (std::map<std::string, std::string>{{"a", "new"}, {"b", "old"}}));
    EXPECT_FALSE(rename_no_replace(dir / "a", dir / "c"));
    EXPECT_EQ(listing(dir), (std::map<std::string, std::string>{{"b", "old"}, {"c", "new"}}));
}

}  // namespace
