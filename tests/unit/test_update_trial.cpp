// The trial start of an installed version: the updater's record (floor,
// failed versions, pending trial, the restored version's note), the floor
// rule, the watcher's judge, and the copies the install keeps and the
// watcher restores.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "core/semver.h"
#include "core/update_files.h"
#include "core/update_state.h"
#include "core/update_trial.h"
#include "test_support.h"

using namespace kiln::core;

namespace {

// The parsed result is dereferenced without a check, so only text that is a valid version may be
// passed. A short form such as "1.0" counts as a bad version in the trial table below and must not
// be used here.
SemVer v(const char* text) { return *parse_semver(text); }

// 64 lower-case hex digits, the length of a written SHA-256. The record's checks look only at this
// form; the same length in capitals is refused in the table below.
const std::string kHash(64, 'a');

// Takes the bare members of the trial object and adds both pairs of braces, so each table row can
// spell out just the fields it wants to get wrong.
std::string trial_json(const std::string& fields) {
    return R"({"trial": {)" + fields + "}}";
}
// A trial that passes every check: "to" is newer than "from", both paths are absolute, and the
// kept copy lies beside the program under another name. JSON has no octal numbers, so the mode is
// decimal: 493 is 7*64 + 5*8 + 5, that is 0755. It is built from kHash, which therefore has to be
// defined above it.
const std::string kGoodTrial =
    R"("from": "1.0.0", "to": "1.1.0", "program": "/opt/app/bin/app", "kept": "/opt/app/bin/.app.previous", )"
    R"("kept_sha256": ")" + kHash + R"(", "mode": 493)";

// ------------------------------------------------------------------ the record

TEST(UpdateRecord, WhatIsWrittenReadsBackTheSame) {
    // All four parts of the record are filled, so a part that is dropped on writing or on reading
    // shows up in a comparison below.
    UpdateState state;
    state.floor = v("1.1.0");
    state.failed = {v("1.2.0"), v("2.0.0-rc.1")};
    state.trial = PendingTrial{"1.1.0", "1.3.0", "/opt/app/app", "/opt/app/.app.previous", kHash, 0755};
    state.note = RollbackNote{"1.2.0", "1.1.0", "it exited with status 1"};
    const UpdateState back = parse_update_state(serialize_update_state(state));
    // An ASSERT rather than an EXPECT, because the next line dereferences the floor and must not
    // run when it is empty.
    ASSERT_TRUE(back.floor);
    EXPECT_EQ(back.floor->to_string(), "1.1.0");
    ASSERT_EQ(back.failed.size(), 2u);
    // The second entry is checked because its pre-release suffix is the part most easily lost on
    // the way through text.
    EXPECT_EQ(back.failed[1].to_string(), "2.0.0-rc.1");
    // The optionals are compared whole, so this covers each field PendingTrial compares and also
    // fails when the trial did not come back at all.
    EXPECT_EQ(back.trial, state.trial);
    EXPECT_EQ(back.note, state.note);
}

// A corrupt or hostile record never makes a trial out of a guess: the trial
// is all there and consistent, or there is none. The other parts stand alone.
TEST(UpdateRecord, DoubtfulTrialsAreNoTrialAtAll) {
    // One input text, and whether a trial may be left after parsing it. The name is printed on
    // failure, as the texts are too alike to tell apart.
    struct Case {
        const char* name;
        std::string text;
        bool trial;
    };
    // The rows that name a field break one rule each and keep the rest valid, so a failure points
    // at that rule. Mode 2541 is octal 4755, the good 0755 with the set-uid bit added. The
    // oversized text is a good trial behind spaces, which JSON allows, so its length alone must
    // get it refused. The nested row makes sure that 100000 open brackets do not exhaust the
    // parser's stack.
    const std::vector<Case> cases = {
        {"complete", trial_json(kGoodTrial), true},
        {"not JSON", "{\"trial\": {", false},
        {"empty file", "", false},
        {"a list", "[1, 2]", false},
        {"trial is text", R"({"trial": "yes"})", false},
        {"no hash", trial_json(R"("from": "1.0.0", "to": "1.1.0", "program": "/a/app", "kept": "/a/.app.previous", "mode": 493)"), false},
        {"short hash", trial_json(R"("from": "1.0.0", "to": "1.1.0", "program": "/a/app", "kept": "/a/.app.previous", "kept_sha256": "abc", "mode": 493)"), false},
        {"upper-case hash", trial_json(R"("from": "1.0.0", "to": "1.1.0", "program": "/a/app", "kept": "/a/.app.previous", "kept_sha256": ")" + std::string(64, 'A') + R"(", "mode": 493)"), false},
        {"not newer", trial_json(R"("from": "1.1.0", "to": "1.1.0", "program": "/a/app", "kept": "/a/.app.previous", "kept_sha256": ")" + kHash + R"(", "mode": 493)"), false},
        {"bad version", trial_json(R"("from": "1.0", "to": "1.1.0", "program": "/a/app", "kept": "/a/.app.previous", "kept_sha256": ")" + kHash + R"(", "mode": 493)"), false},
        {"relative program", trial_json(R"("from": "1.0.0", "to": "1.1.0", "program": "app", "kept": ".app.previous", "kept_sha256": ")" + kHash + R"(", "mode": 493)"), false},
        {"kept elsewhere", trial_json(R"("from": "1.0.0", "to": "1.1.0", "program": "/a/app", "kept": "/tmp/.app.previous", "kept_sha256": ")" + kHash + R"(", "mode": 493)"), false},
        {"kept is the program", trial_json(R"("from": "1.0.0", "to": "1.1.0", "program": "/a/app", "kept": "/a/app", "kept_sha256": ")" + kHash + R"(", "mode": 493)"), false},
        {"dot-dot in the path", trial_json(R"("from": "1.0.0", "to": "1.1.0", "program": "/a/../etc/app", "kept": "/a/../etc/.app.previous", "kept_sha256": ")" + kHash + R"(", "mode": 493)"), false},
        {"set-uid mode", trial_json(R"("from": "1.0.0", "to": "1.1.0", "program": "/a/app", "kept": "/a/.app.previous", "kept_sha256": ")" + kHash + R"(", "mode": 2541)"), false},
        {"negative mode", trial_json(R"("from": "1.0.0", "to": "1.1.0", "program": "/a/app", "kept": "/a/.app.previous", "kept_sha256": ")" + kHash + R"(", "mode": -1)"), false},
        {"mode as text", trial_json(R"("from": "1.0.0", "to": "1.1.0", "program": "/a/app", "kept": "/a/.app.previous", "kept_sha256": ")" + kHash + R"(", "mode": "755")"), false},
        {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), false},
        {"too large", std::string(kMaxUpdateStateSize + 1, ' ') + trial_json(kGoodTrial), false},
    };
    for (const auto& c : cases) {
        const UpdateState state = parse_update_state(c.text);
        // Malformed text must come back as a state without a trial; the parser has no separate
        // error result for the caller to look at.
        EXPECT_EQ(state.trial.has_value(), c.trial) << c.name;
    }
    // A bad part takes nothing else with it.
    const UpdateState mixed = parse_update_state(
        R"({"floor": "1.4.0", "failed": ["1.5.0", 7, "nonsense", "1.5.0", "1.6.0"], "trial": {"to": 3},)"
        R"( "note": {"failed": "1.5.0", "restored": "9.0.0"}})");
    // The floor is sound while the entries beside it are damaged. Losing it with them would let an
    // older version be offered again.
    ASSERT_TRUE(mixed.floor);
    EXPECT_EQ(mixed.floor->to_string(), "1.4.0");
    // Five entries go in and two come out: 7 is not text, "nonsense" is not a version, and the
    // second "1.5.0" is a duplicate. The order of the remaining ones is kept.
    ASSERT_EQ(mixed.failed.size(), 2u);
    EXPECT_EQ(mixed.failed[0].to_string(), "1.5.0");
    EXPECT_EQ(mixed.failed[1].to_string(), "1.6.0");
    EXPECT_FALSE(mixed.trial);
    EXPECT_FALSE(mixed.note) << "a note that restores a higher version is no note";
}

TEST(UpdateRecord, FilesAreWrittenWholeForThisUserAloneAndBadFilesReadEmpty) {
    test_support::TempDir dir;
    // The "cfg" folder is not made here, so the write below also has to create the missing parent.
    const auto file = dir.path() / "cfg" / ".update-state.json";
    // No file gives an empty state, the same result as an unreadable one, so a first run needs no
    // special case.
    EXPECT_FALSE(read_update_state(file).floor) << "a missing file";
    UpdateState state;
    state.floor = v("2.0.0");
    ASSERT_TRUE(write_update_state(file, state));
    EXPECT_EQ(read_update_state(file).floor->to_string(), "2.0.0");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in the same field and leaves the
    // permissions: read and write for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the file itself is left in its folder.
    std::vector<std::string> names;
    // Listing the folder, rather than looking for one known name, finds a leftover temporary file
    // whatever it is called.
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{".update-state.json"});

    // A link to another file is not followed; a folder or a FIFO reads as nothing.
    const auto other = dir.path() / "other.json";
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // link is read. The target holds a valid floor on purpose: if the link were followed, 9.9.9
    // would come back and the check would fail.
    std::ofstream(other) << R"({"floor": "9.9.9"})";
    const auto link = dir.path() / "link.json";
    std::filesystem::create_symlink(other, link);
    EXPECT_FALSE(read_update_state(link).floor);
    EXPECT_FALSE(read_update_state(dir.path()).floor);
    const auto fifo = dir.path() / "fifo.json";
    // A FIFO without a writer blocks a plain open for reading. A reader that does not guard
    // against that would hang here instead of failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_update_state(fifo).floor);
}

// ------------------------------------------------------------------ the floor

TEST(UpdateFloor, AnUpdateMustBeNewerThanTheRunningVersionAndTheFloorAndNotHaveFailedHere) {
    // One offer and the state it meets. An absent floor means that no install has been committed
    // on record, which differs from a low floor only in what is stored, not in the verdict.
    struct Case {
        const char* offered;
        const char* running;
        std::optional<const char*> floor;
        std::vector<const char*> failed;
        OfferVerdict verdict;
    };
    // The offer has to beat both the running version and the floor, so with 1.0.0 running and a
    // floor of 1.2.0, 1.1.0 and 1.2.0 are refused and 1.3.0 passes. Failed versions are matched by
    // equal precedence, which ignores build data: 1.1.0+build.2 counts as the failed 1.1.0.
    // 1.1.0-rc.1 ranks below 1.1.0, so it is a different version and still newer than 1.0.0.
    const std::vector<Case> cases = {
        {"1.1.0", "1.0.0", std::nullopt, {}, OfferVerdict::Offer},
        {"1.0.0", "1.0.0", std::nullopt, {}, OfferVerdict::NotNewer},
        {"0.9.0", "1.0.0", std::nullopt, {}, OfferVerdict::NotNewer},
        // Installed once, the floor holds even when an older version runs now.
        {"1.1.0", "1.0.0", "1.2.0", {}, OfferVerdict::NotNewer},
        {"1.2.0", "1.0.0", "1.2.0", {}, OfferVerdict::NotNewer},
        {"1.3.0", "1.0.0", "1.2.0", {}, OfferVerdict::Offer},
        // A floor below the running version changes nothing.
        {"1.1.0", "1.0.0", "0.5.0", {}, OfferVerdict::Offer},
        {"1.1.0", "1.0.0", std::nullopt, {"1.1.0"}, OfferVerdict::FailedHere},
        {"1.1.0+build.2", "1.0.0", std::nullopt, {"1.1.0"}, OfferVerdict::FailedHere},
        // A later version than the one that failed is offered as usual.
        {"1.2.0", "1.0.0", std::nullopt, {"1.1.0"}, OfferVerdict::Offer},
        {"1.1.0-rc.1", "1.0.0", std::nullopt, {"1.1.0"}, OfferVerdict::Offer},
    };
    for (const auto& c : cases) {
        // A new state for each row, so that no floor or failure is carried over from the row
        // before.
        UpdateState state;
        if (c.floor) state.floor = v(*c.floor);
        for (const char* f : c.failed) state.failed.push_back(v(f));
        EXPECT_EQ(judge_offer(v(c.offered), v(c.running), state), c.verdict)
            << c.offered << " running " << c.running << " floor " << c.floor.value_or("none");
    }
}

TEST(UpdateFloor, ACommitRaisesTheFloorAndAFailureNeverLowersItBelowTheKeptVersion) {
    const PendingTrial trial{"1.0.0", "1.1.0", "/a/app", "/a/.app.previous", kHash, 0755};
    // The commit flag chooses which of the two ways out of a trial is run on the same starting
    // state.
    struct Case {
        const char* name;
        std::optional<const char*> floor_before;
        bool commit;
        const char* floor_after;
    };
    // The resulting floor is the higher of the old floor and one version: the new one on a commit,
    // the kept one on a failure. A failure with floor 0.3.0 therefore ends at 1.0.0, while 1.5.0
    // stays as it is.
    const std::vector<Case> cases = {
        {"commit without a floor", std::nullopt, true, "1.1.0"},
        {"commit over a lower floor", "1.0.0", true, "1.1.0"},
        {"commit below a higher floor", "2.0.0", true, "2.0.0"},
        {"failure without a floor", std::nullopt, false, "1.0.0"},
        {"failure over the kept version's floor", "1.0.0", false, "1.0.0"},
        {"failure with a higher floor", "1.5.0", false, "1.5.0"},
        {"failure with a floor below the kept version", "0.3.0", false, "1.0.0"},
    };
    for (const auto& c : cases) {
        UpdateState state;
        if (c.floor_before) state.floor = v(*c.floor_before);
        state.trial = trial;
        if (c.commit) {
            commit_trial(state, v("1.1.0"));
            EXPECT_TRUE(state.failed.empty()) << c.name;
            EXPECT_FALSE(state.note) << c.name;
        } else {
            // The arguments are the version that failed, the version gone back to, whether its
            // copy was really restored, and the reason to be shown. With the flag true a note is
            // left that names the restored version.
            fail_trial(state, v("1.1.0"), v("1.0.0"), true, "it exited with status 1");
            ASSERT_EQ(state.failed.size(), 1u) << c.name;
            EXPECT_EQ(state.failed[0].to_string(), "1.1.0");
            ASSERT_TRUE(state.note) << c.name;
            EXPECT_EQ(state.note->restored_version, "1.0.0");
        }
        // Both ways out clear the pending trial; one left behind would have the next start judged
        // as a trial again.
        EXPECT_FALSE(state.trial) << c.name;
        EXPECT_EQ(state.floor->to_string(), c.floor_after) << c.name;
    }
    // A copy that could not be restored leaves no note for it to show.
    UpdateState state;
    fail_trial(state, v("1.1.0"), v("1.0.0"), false, "it exited with status 1");
    EXPECT_FALSE(state.note);
    // The list of failures stays short.
    for (int i = 0; i < 40; ++i) fail_trial(state, v(("3." + std::to_string(i) + ".0").c_str()), v("1.0.0"), false, "");
    // 1.1.0 and forty more failures make 41 entries, yet only kMaxFailedVersions remain. The last
    // one added is still at the end, so it is not the newest failure that gets dropped to make
    // room.
    EXPECT_EQ(state.failed.size(), kMaxFailedVersions);
    EXPECT_EQ(state.failed.back().to_string(), "3.39.0");
}

// ------------------------------------------------------------------ the judge

using End = TrialJudge::Actions::End;

// All that can happen to a watched process, flattened into one list, so that a table row can write
// a whole run as a sequence.
enum class In { Started, Healthy, Quitting, Term, Limit, Exit0, Exit1, Abort, Killed };

// Turns one input into the matching call on the judge. For an ended process the first member says
// whether a signal ended it, and the second is then the signal number, or else the exit status.
TrialJudge::Actions feed(TrialJudge& judge, In in) {
    switch (in) {
        case In::Started: return judge.report(TrialReport::Started);
        case In::Healthy: return judge.report(TrialReport::Healthy);
        case In::Quitting: return judge.report(TrialReport::Quitting);
        case In::Term: return judge.quit_signal(SIGTERM);
        case In::Limit: return judge.time_limit();
        case In::Exit0: return judge.exited({false, 0});
        case In::Exit1: return judge.exited({false, 1});
        case In::Abort: return judge.exited({true, SIGABRT});
        case In::Killed: return judge.exited({true, SIGKILL});
    }
    // The switch has no default, so a compiler can warn when a new input is not handled. This line
    // is only reached by a value outside the list.
    return {};
}

TEST(TrialJudge, EachWayATrialStartCanGo) {
    // A run of inputs and what must come of it. Commit, kill and forward may happen at any step
    // along the way, while the end, its reason and whether to start the restored version belong to
    // the last step.
    struct Case {
        const char* name;
        bool pending;
        std::vector<In> inputs;
        // What the inputs added up to.
        bool commit;
        // Set when the judge asks for the process to be killed, not when it dies by a signal: the
        // rows with an abort have it false.
        bool killed;
        bool forwarded;
        End end;
        std::string reason;
        // Whether the restored version should be started straight away. It stays false once a quit
        // was asked for, since starting a program again would go against that request.
        bool start_restored;
    };
    // Once started, a trial commits on Healthy or on a clean exit after a quit request. A clean
    // exit after a quit request that came before Started is Undecided: neither committed nor
    // restored. After the time limit the judge asks for a kill, and the reason stays "did not
    // start within 60 s" although the process then ends by SIGKILL. Without a pending trial
    // nothing is judged, and the exit is passed on.
    const std::vector<Case> cases = {
        {"healthy, then quits later", true, {In::Started, In::Healthy, In::Exit0}, true, false, false, End::PassOn, "", false},
        {"healthy, then crashes later: its own business", true, {In::Started, In::Healthy, In::Abort}, true, false, false, End::PassOn, "", false},
        {"exits at once with 1", true, {In::Exit1}, false, false, false, End::Restore, "it exited with status 1", true},
        {"aborts after its window", true, {In::Abort}, false, false, false, End::Restore, "it was ended by signal 6 (SIGABRT)", true},
        {"aborts once up, before healthy", true, {In::Started, In::Abort}, false, false, false, End::Restore, "it was ended by signal 6 (SIGABRT)", true},
        {"hangs: ended at the limit", true, {In::Limit, In::Killed}, false, true, false, End::Restore, "it did not start within 60 s", true},
        {"up but never healthy", true, {In::Started, In::Limit, In::Killed}, false, true, false, End::Restore, "it did not start within 60 s", true},
        {"healthy without having started proves nothing", true, {In::Healthy, In::Limit, In::Killed}, false, true, false, End::Restore, "it did not start within 60 s", true},
        {"exits 0 unasked", true, {In::Exit0}, false, false, false, End::Restore, "it exited with status 0 before its window and content were up", true},
        {"user quits once it is up", true, {In::Started, In::Quitting, In::Exit0}, true, false, false, End::PassOn, "", false},
        {"system quit once it is up", true, {In::Started, In::Term, In::Quitting, In::Exit0}, true, false, true, End::PassOn, "", false},
        {"user quits before it is up", true, {In::Quitting, In::Exit0}, false, false, false, End::Undecided, "it was asked to quit before its window and content were up", false},
        {"system quit before it is up", true, {In::Term, In::Exit0}, false, false, true, End::Undecided, "it was asked to quit before its window and content were up", false},
        {"system quit, then it crashes: restored, not started", true, {In::Term, In::Abort}, false, false, true, End::Restore, "it was ended by signal 6 (SIGABRT)", false},
        {"system quit while it hangs: restored, not started", true, {In::Term, In::Limit, In::Killed}, false, true, true, End::Restore, "it did not start within 60 s", false},
        {"quitting, then fails to quit cleanly", true, {In::Started, In::Quitting, In::Exit1}, false, false, false, End::Restore, "it exited with status 1", false},
        {"no trial recorded: passes on", false, {In::Exit1}, false, false, false, End::PassOn, "", false},
        {"no trial recorded: no time limit", false, {In::Limit, In::Term, In::Abort}, false, false, true, End::PassOn, "", false},
    };
    for (const auto& c : cases) {
        // The judge remembers what it has been told, so each row needs its own.
        TrialJudge judge(c.pending);
        bool commit = false, killed = false, forwarded = false;
        TrialJudge::Actions last;
        for (const In in : c.inputs) {
            last = feed(judge, in);
            // Gathered over the whole run, because these actions appear in the answer to one input
            // and are gone from the next.
            commit = commit || last.commit;
            killed = killed || last.kill;
            forwarded = forwarded || last.forward.has_value();
        }
        EXPECT_EQ(commit, c.commit) << c.name;
        EXPECT_EQ(killed, c.killed) << c.name;
        EXPECT_EQ(forwarded, c.forwarded) << c.name;
        // Every row finishes with the end of the process, so the last answer is the one that
        // carries the verdict.
        EXPECT_EQ(last.end, c.end) << c.name;
        EXPECT_EQ(last.reason, c.reason) << c.name;
        EXPECT_EQ(last.start_restored, c.start_restored) << c.name;
    }
}

TEST(TrialJudge, ACommitComesOnceAndQuitSignalsArePassedOnAfterIt) {
    TrialJudge judge(true);
    // Needed before Healthy: a healthy report from a process that never said it had started does
    // not commit.
    judge.report(TrialReport::Started);
    EXPECT_TRUE(judge.report(TrialReport::Healthy).commit);
    // A repeated report must not ask for a second commit, as the caller would then write the
    // record again.
    EXPECT_FALSE(judge.report(TrialReport::Healthy).commit);
    EXPECT_FALSE(judge.time_limit().kill) << "the limit is over once committed";
    EXPECT_EQ(judge.quit_signal(SIGHUP).forward, SIGHUP);
    // Status 3 would mean a restore during the trial. After the commit it is the program's own
    // exit status and is handed on.
    EXPECT_EQ(judge.exited({false, 3}).end, End::PassOn);
    // Ended: nothing more.
    EXPECT_EQ(judge.exited({false, 0}).end, End::None);
}

TEST(TrialJudge, ProcessEndsAreReadAndSaidAsWaitGivesThem) {
    int status = 0;
    const pid_t exiting = fork();
    // The child leaves with _exit, which skips the exit handlers and the buffered output it
    // inherited from the test process; exit would run them a second time.
    if (exiting == 0) _exit(7);
    ASSERT_EQ(waitpid(exiting, &status, 0), exiting);
    // The extra parentheses keep the comma inside the braces from being taken as one between macro
    // arguments.
    EXPECT_EQ(ProcessEnd::from_wait_status(status), (ProcessEnd{false, 7}));
    EXPECT_EQ(describe(ProcessEnd::from_wait_status(status)), "it exited with status 7");
    const pid_t killed = fork();
    if (killed == 0) {
        // Holds the child until the signal comes. It makes no difference whether the signal
        // arrives before or after this call, since its default action ends the process either way.
        pause();
        _exit(0);
    }
    kill(killed, SIGSEGV);
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    EXPECT_EQ(describe(ProcessEnd::from_wait_status(status)), "it was ended by signal 11 (SIGSEGV)");
    // Signal 40 has no fixed name, so the text gives the number alone, without an empty pair of
    // brackets.
    EXPECT_EQ(describe({true, 40}), "it was ended by signal 40");
    // Each report has to survive the way to text and back, because the process under trial and its
    // watcher have only that text in common.
    for (const auto r : {TrialReport::Started, TrialReport::Healthy, TrialReport::Quitting})
        EXPECT_EQ(parse_trial_report(trial_report_text(r)), r);
    // The match is exact: a trailing space is enough to make the text no report at all.
    EXPECT_FALSE(parse_trial_report("healthy "));
    EXPECT_FALSE(parse_trial_report(""));
}

// ------------------------------------------------------------------ copies

std::string read_all(const std::filesystem::path& p) {
    // A file that cannot be opened reads as an empty string, so comparing with the expected bytes
    // fails instead of throwing.
    std::ifstream in(p, std::ios::binary);
    // Stream buffer iterators take each byte as it is, spaces and line ends included, which
    // formatted reading would skip.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(UpdateCopies, ACopyIsPutInPlaceWholeAndOnlyWhenItsHashMatches) {
    test_support::TempDir dir;
    const auto source = dir.path() / "source";
    std::ofstream(source, std::ios::binary) << "abc";
    // One descriptor serves all three copies below. The first copy reads the file to its end, so
    // each copy has to read from the start whatever was read before.
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // SHA-256 of "abc".
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

    // No hash is expected here, because the copy is being made for the first time. The hash of the
    // copied bytes is returned instead, for the trial record to hold.
    auto kept = copy_into_place(fd, dir.path().string(), "app", ".app.previous", 0700, std::nullopt, std::nullopt,
                                "cannot keep");
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(*kept, abc);
    EXPECT_EQ(read_all(dir.path() / ".app.previous"), "abc");
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / ".app.previous").c_str(), &st), 0);
    // The mode is the one passed in, not that of the source file, which was created with the
    // default permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Over an existing program: replaced only by the bytes that match.
    std::ofstream(dir.path() / "app", std::ios::binary) << "the program";
    // The expected hash differs from that of "abc", so the copy must be refused although reading
    // and writing would both succeed.
    auto refused = copy_into_place(fd, dir.path().string(), "app", "app", 0755, std::string(64, '0'), std::nullopt,
                                   "cannot restore");
    ASSERT_FALSE(refused);
    // The message starts with the caller's own words and then gives both hashes, the one found and
    // the one recorded.
    EXPECT_EQ(refused.error().message, "cannot restore: its SHA-256 is " + abc + ", not the recorded " +
                                           std::string(64, '0'));
    // The hash has to be checked before the target is replaced; were it checked afterwards, the
    // old program would already be lost.
    EXPECT_EQ(read_all(dir.path() / "app"), "the program");
    // The same call with the right hash goes through, which shows that the hash alone caused the
    // refusal above.
    auto restored = copy_into_place(fd, dir.path().string(), "app", "app", 0755, abc, std::nullopt, "cannot restore");
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(read_all(dir.path() / "app"), "abc");
    ASSERT_EQ(stat((dir.path() / "app").c_str(), &st), 0);
    // The file that was replaced had default permissions, so 0755 shows that the mode was set on
    // the new file and not taken over from the old one.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    close(fd);

    // Nothing half-written is left behind, whichever way it went.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".app.previous", "app", "source"}));
    // The name used for the kept copy above is the one the install derives from the program's
    // name, and it lies in the same folder, as the record's checks demand.
    EXPECT_EQ(kept_file_name("app"), ".app.previous");
}

}  // namespace
