// A window's downloads from the web view's first word about each to its row
// in the window's bar, by the framework's download id alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/download_list.h"

namespace {

using kiln::core::DownloadCommand;
using kiln::core::DownloadList;
using Kind = DownloadCommand::Kind;
using Outcome = kiln::DownloadEvent::Outcome;
using Gate = kiln::core::PageDialogGate::Verdict;
using Lines = std::vector<std::string>;

const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::Complete: return "complete";
        case Outcome::Unconfirmed: return "unconfirmed";
        case Outcome::Failed: return "failed";
        case Outcome::Cancelled: return "cancelled";
    }
    return "?";
}

Lines lines(const DownloadList::Commands& commands) {
    Lines out;
    for (const DownloadCommand& c : commands) {
        const std::string id = std::to_string(c.id);
        switch (c.kind) {
            case Kind::Cancel: out.push_back("cancel " + id); break;
            case Kind::QuestionClosed: out.push_back(std::string("question closed ") + (c.accepted ? "accepted" : "cancelled")); break;
            case Kind::AskWhere: out.push_back("ask where " + id); break;
            case Kind::CheckPath: out.push_back("check " + c.file.string()); break;
            case Kind::Write: out.push_back("write " + id + " to " + c.path); break;
            case Kind::EndRow: out.push_back("end row " + id + std::string(c.sample ? " after a sample" : "")); break;
            case Kind::Report:
                out.push_back("report " + id + " " + outcome_name(c.outcome) +
                              (c.file.empty() ? "" : " " + c.file.string()) + (c.problem.empty() ? "" : " (" + c.problem + ")"));
                break;
            case Kind::ShowRow: out.push_back("show row " + id); break;
            case Kind::DrawRow: out.push_back("draw row " + id); break;
            case Kind::RemoveRow: out.push_back("remove row " + id); break;
            case Kind::ClearLater: out.push_back("clear later"); break;
            case Kind::KeepBar: out.push_back("keep bar"); break;
            case Kind::RemoveBar: out.push_back("remove bar"); break;
            case Kind::Inspect: out.push_back("inspect " + c.file.string()); break;
            case Kind::Log: out.push_back(std::string(kiln::level_word(c.line.level)) + " " + c.line.text); break;
        }
    }
    return out;
}

Outcome complete() { return Outcome::Complete; }

// A download the user allowed, up to the handler's answer.
void allow(DownloadList& list, std::uint64_t id, const std::string& file) {
    (void)list.started(id, "https://app.example/f/" + std::to_string(id), Gate::Ask);
    (void)list.destination_asked(id, true);
    (void)list.decided(id, std::filesystem::path(file));
    (void)list.path_checked(id, file + ".tmp", file, std::filesystem::path(file).filename().string(), true);
}

TEST(DownloadList, AnAllowedDownloadRunsEndsAndSaysWhereItWent) {
    DownloadList list;
    EXPECT_EQ(lines(list.started(7, "https://app.example/report", Gate::Ask)), Lines{});
    EXPECT_EQ(lines(list.destination_asked(7, true)), Lines{"ask where 7"});
    EXPECT_EQ(lines(list.decided(7, std::filesystem::path("/home/u/report.pdf"))),
              (Lines{"question closed accepted", "check /home/u/report.pdf"}));
    EXPECT_EQ(lines(list.path_checked(7, std::string("/home/u/.report.pdf.part"), "/home/u/report.pdf", "report.pdf", true)),
              (Lines{"write 7 to /home/u/.report.pdf.part", "show row 7", "keep bar"}));
    ASSERT_NE(list.row(7), nullptr);
    EXPECT_EQ(list.row(7)->name, "report.pdf");
    EXPECT_EQ(list.row(7)->status, "0 bytes");
    EXPECT_EQ(list.running(), std::vector<std::uint64_t>{7});

    auto s = list.sample(7, 10.0, 500, 1000);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->fraction_changed);
    EXPECT_EQ(list.row(7)->fraction, 0.5);
    EXPECT_EQ(list.row(7)->status, "500 bytes of 1.0 kB");
    s = list.sample(7, 10.25, 500, 1000);
    EXPECT_FALSE(s->fraction_changed);  // nothing new to draw

    EXPECT_EQ(lines(list.finished(7, complete)),
              (Lines{"end row 7 after a sample", "report 7 complete /home/u/report.pdf"}));
    EXPECT_EQ(lines(list.row_ended(7, Outcome::Complete)), Lines{"draw row 7"});
    EXPECT_EQ(list.row(7)->status, "Finishing\xE2\x80\xA6");
    EXPECT_TRUE(list.running().empty());
    EXPECT_FALSE(list.sample(7, 11.0, 1000, 1000));
    EXPECT_TRUE(list.done_with(7));

    EXPECT_EQ(lines(list.settled(7, std::filesystem::path("/home/u/report.pdf"), "report.pdf", "")),
              (Lines{"draw row 7", "inspect /home/u/report.pdf", "clear later"}));
    EXPECT_EQ(list.row(7)->status, "Done");
    EXPECT_FALSE(list.row(7)->can_open);
    EXPECT_EQ(lines(list.inspected(7, false, 1500)), Lines{"draw row 7"});
    EXPECT_EQ(list.row(7)->status, "Done \xC2\xB7 1.5 kB");
    EXPECT_TRUE(list.row(7)->can_open);
    EXPECT_EQ(lines(list.clear_due()), Lines{"remove bar"});
    EXPECT_TRUE(list.rows().empty());
}

TEST(DownloadList, EveryEndIsReportedOnceWithItsOutcome) {
    struct Case {
        const char* what;
        std::function<void(DownloadList&)> before;  // after started(1, ..., gate)
        Gate gate;
        Lines finished;
    };
    const std::vector<Case> cases = {
        {"refused by the page gate: cancelled at once, no question",
         [](DownloadList& l) { (void)l.failed(1, true, "cancelled"); }, Gate::Quiet,
         {"report 1 cancelled"}},
        {"refused by the handler", [](DownloadList& l) {
             (void)l.destination_asked(1, true);
             (void)l.decided(1, std::nullopt);
             (void)l.failed(1, true, "cancelled");
         },
         Gate::Ask, {"report 1 cancelled"}},
        {"a relative path fails", [](DownloadList& l) {
             (void)l.destination_asked(1, true);
             (void)l.decided(1, std::filesystem::path("report.pdf"));
             (void)l.failed(1, true, "cancelled");
         },
         Gate::Ask, {"report 1 failed"}},
        {"a path the view cannot write says why", [](DownloadList& l) {
             (void)l.destination_asked(1, true);
             (void)l.decided(1, std::filesystem::path("/x/\xff.pdf"));
             (void)l.path_checked(1, kiln::make_error("its name is not valid UTF-8"), "/x/\xEF\xBF\xBD.pdf", "", true);
             (void)l.failed(1, true, "cancelled");
         },
         Gate::Ask, {"report 1 failed (its name is not valid UTF-8)"}},
        {"the network failed: no row when the window had gone", [](DownloadList& l) {
             (void)l.destination_asked(1, true);
             (void)l.decided(1, std::filesystem::path("/d/a"));
             (void)l.path_checked(1, std::string("/d/a.tmp"), "/d/a", "a", false);
             (void)l.failed(1, false, "connection reset");
         },
         Gate::Ask, {"report 1 failed /d/a"}},
        {"ended before anyone was asked: not the user's answer", [](DownloadList&) {}, Gate::Ask,
         {"question closed accepted", "report 1 complete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DownloadList list;
        (void)list.started(1, "https://app.example/f", c.gate);
        c.before(list);
        EXPECT_EQ(lines(list.finished(1, complete)), c.finished);
        EXPECT_EQ(lines(list.finished(1, complete)), Lines{});
        EXPECT_TRUE(list.rows().empty());
    }
}

TEST(DownloadList, WhatIsSaidInTheLogAndWhatIsCancelled) {
    DownloadList list;
    EXPECT_EQ(lines(list.started(1, "https://app.example/a", Gate::AlreadyOpen)),
              (Lines{"INFO refused a download the page started: it already asked where to save one", "cancel 1"}));
    EXPECT_EQ(list.started(2, "https://app.example/b", Gate::Quiet).front().line.limit_kind, "download refused");
    // Refused before it asked: nothing to decide.
    EXPECT_EQ(lines(list.destination_asked(1, true)), Lines{});
    // A window gone meanwhile cancels it.
    (void)list.started(3, "https://app.example/c", Gate::Ask);
    EXPECT_EQ(lines(list.destination_asked(3, false)), Lines{"cancel 3"});
    // Failures: a refusal said already, a cancel for a problem said already, a real one.
    EXPECT_EQ(lines(list.failed(1, true, "cancelled by the user")), Lines{});
    (void)list.started(4, "https://app.example/d", Gate::Ask);
    (void)list.destination_asked(4, true);
    (void)list.decided(4, std::filesystem::path("/x/y"));
    EXPECT_EQ(lines(list.path_checked(4, kiln::make_error("no way in"), "/x/y", "y", true)),
              (Lines{"WARN a download cannot be written to /x/y: no way in", "cancel 4"}));
    EXPECT_EQ(lines(list.failed(4, true, "cancelled by the user")), Lines{});
    (void)list.started(5, "https://app.example/e", Gate::Ask);
    EXPECT_EQ(lines(list.failed(5, false, "the server went away")), Lines{"WARN a download failed: the server went away"});
    EXPECT_EQ(lines(list.failed(5, false, std::nullopt)), Lines{});
    // The handler's answer counts once.
    (void)list.started(6, "https://app.example/f", Gate::Ask);
    (void)list.destination_asked(6, true);
    EXPECT_EQ(lines(list.decided(6, std::nullopt)), (Lines{"question closed cancelled", "cancel 6"}));
    EXPECT_EQ(lines(list.decided(6, std::filesystem::path("/late"))), Lines{});
}

TEST(DownloadList, AnAnswerAfterTheEndOnlyClosesTheQuestion) {
    DownloadList list;
    (void)list.started(1, "https://app.example/a", Gate::Ask);
    (void)list.destination_asked(1, true);
    (void)list.failed(1, false, "reset");
    // The save dialog is still open: the question stays the user's.
    EXPECT_EQ(lines(list.finished(1, complete)), Lines{"report 1 failed"});
    EXPECT_FALSE(list.done_with(1));
    EXPECT_EQ(lines(list.decided(1, std::filesystem::path("/d/a"))), Lines{"question closed accepted"});
    EXPECT_TRUE(list.done_with(1));
}

TEST(DownloadList, RowsCancelMakeRoomAndTheBarClearsAfterTheLast) {
    DownloadList list;
    allow(list, 1, "/d/one");
    EXPECT_EQ(lines(list.cancel_chosen(1)), Lines{"cancel 1"});
    (void)list.failed(1, true, "cancelled");
    EXPECT_EQ(lines(list.finished(1, complete)), (Lines{"end row 1", "report 1 cancelled /d/one"}));
    EXPECT_EQ(lines(list.cancel_chosen(1)), Lines{});  // over already
    (void)list.row_ended(1, Outcome::Cancelled);
    EXPECT_EQ(lines(list.settled(1, std::nullopt, "", "")), (Lines{"draw row 1", "clear later"}));
    EXPECT_EQ(list.row(1)->status, "Cancelled");

    // Another one meanwhile keeps the bar.
    allow(list, 2, "/d/two");
    (void)list.finished(2, [] { return Outcome::Unconfirmed; });
    (void)list.row_ended(2, Outcome::Unconfirmed);
    EXPECT_EQ(lines(list.settled(2, std::filesystem::path("/d/two (1)"), "two (1)", "Saved as two (1)")),
              (Lines{"draw row 2", "inspect /d/two (1)", "clear later"}));
    EXPECT_EQ(list.row(2)->name, "two (1)");
    EXPECT_EQ(list.row(2)->status, "Saved as two (1)");
    EXPECT_EQ(lines(list.inspected(2, true, 10)), Lines{"draw row 2"});
    EXPECT_EQ(list.row(2)->status, "Saved as two (1)");  // the note stays
    EXPECT_FALSE(list.row(2)->can_open);                 // a program is only shown in its folder

    // Six rows at most: ended ones go, oldest first; running ones stay.
    for (std::uint64_t id = 3; id <= 6; ++id) allow(list, id, "/d/" + std::to_string(id));
    EXPECT_EQ(list.rows().size(), 6u);
    (void)list.started(7, "https://app.example/7", Gate::Ask);
    (void)list.destination_asked(7, true);
    (void)list.decided(7, std::filesystem::path("/d/7"));
    EXPECT_EQ(lines(list.path_checked(7, std::string("/d/7.tmp"), "/d/7", "7", true)),
              (Lines{"write 7 to /d/7.tmp", "remove row 1", "show row 7", "keep bar"}));
    allow(list, 8, "/d/8");
    allow(list, 9, "/d/9");  // none ended left: the bar grows
    EXPECT_EQ(list.rows().size(), 7u);
    EXPECT_EQ(list.rows().front().id, 3u);
    EXPECT_EQ(list.running().size(), 7u);
    // A finished download's failure text.
    (void)list.failed(3, false, "reset");
    (void)list.finished(3, complete);
    (void)list.row_ended(3, Outcome::Failed);
    (void)list.settled(3, std::nullopt, "", "");
    EXPECT_EQ(list.row(3)->status, "Failed");
    list.bar_gone();
    EXPECT_TRUE(list.rows().empty());
}

TEST(DownloadList, SamplesOfADownloadOfUnknownSize) {
    DownloadList list;
    allow(list, 1, "/d/a");
    auto s = list.sample(1, 1.0, 0, std::nullopt);
    EXPECT_FALSE(s->pulse);
    s = list.sample(1, 2.0, 2000, std::nullopt);
    EXPECT_TRUE(s->pulse);
    EXPECT_FALSE(s->fraction_changed);
    EXPECT_FALSE(list.row(1)->fraction);
    EXPECT_EQ(list.row(1)->status, "2.0 kB \xC2\xB7 2.0 kB/s");
    EXPECT_EQ(s->transfer.received, 2000u);
    EXPECT_FALSE(list.sample(99, 2.0, 1, 1));
}

}  // namespace
