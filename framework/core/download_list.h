#pragma once
// A window's downloads, from the web view's first word about one to the row
// of the window's downloads bar that says where it went, each known by the
// framework's download id alone. Pure: the backend feeds in what the web
// view and the handler say, and carries out the commands (it holds the web
// view's download objects and draws the bar).
//
// - A download the page started gets the window's download question only as
//   the window's page gate allows (core/page_dialogs.h); the others are
//   cancelled at once.
// - The handler says where the data goes (once; a refusal cancels). A
//   destination the web view cannot write to fails the download with the
//   reason.
// - An allowed download gets a row: its name, progress and speed while it
//   runs (with Cancel), "Finishing..." once the web view is done, then where
//   the handler says the data is (Show in Folder, and Open when the saved
//   file is no program) or why it is not. At most kMaxRows rows: ended ones
//   make room, oldest first.
// - The handler hears exactly once how each download ended; a cancel asked
//   for (a refusal, the row's Cancel) ends as Cancelled.
// - The bar goes kClearAfter after the last download ended, unless another
//   one starts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/download_progress.h"
#include "core/log_line.h"
#include "core/page_dialogs.h"
#include "kiln/app.h"

namespace kiln::core {

struct DownloadCommand {
    enum class Kind {
        Cancel,          // the web view stops the download
        QuestionClosed,  // the window's download question is over (`accepted`: the user went ahead)
        AskWhere,        // the handler is asked where it goes (its Requested event)
        CheckPath,       // the backend finds how the view can write `file`; path_checked() next
        Write,           // the view writes it to `path`, replacing a file there
        EndRow,          // the row stops running; row_ended() next, after a last sample when `sample`
        Report,          // the handler hears how it ended (its Finished event): `outcome`, `file`, `problem`
        ShowRow,         // a new row for it, at the end of the bar (the bar made when there is none)
        DrawRow,         // its row changed
        RemoveRow,       // its row goes
        ClearLater,      // clear_due() after kClearAfter, in place of any earlier such timer
        KeepBar,         // no such timer now
        RemoveBar,       // the bar goes, with its rows
        Inspect,         // the backend looks at the saved `file`; inspected() next
        Log,
    };
    Kind kind = Kind::Log;
    std::uint64_t id = 0;
    bool accepted = false;
    bool sample = false;
    DownloadEvent::Outcome outcome = DownloadEvent::Outcome::Failed;
    std::filesystem::path file;
    std::string path;
    std::string problem;
    LogLine line;
};

class DownloadList {
public:
    using Outcome = DownloadEvent::Outcome;
    using Commands = std::vector<DownloadCommand>;

    static constexpr std::size_t kMaxRows = 6;
    // Long enough to reach for Show in Folder after the last one ended.
    static constexpr std::chrono::seconds kClearAfter{30};

    enum class RowState { Running, Ending, Saved, NotSaved };
    struct Row {
        std::uint64_t id = 0;
        std::string name;
        RowState state = RowState::Running;
        Outcome outcome = Outcome::Failed;  // once ended
        std::filesystem::path file;         // Saved: where it is
        std::string status;                 // the line beside the progress
        std::string note;                   // the handler's word on it
        std::optional<double> fraction;     // the part that arrived, when the size is known
        bool can_open = false;              // Saved, and the file is no program
        RateMeter meter;
    };
    // What the last sample of a running row shows.
    struct Sample {
        Transfer transfer;
        bool fraction_changed = false;  // draw `Row::fraction`
        bool pulse = false;             // some arrived, of an unknown size
    };

    // The web view started download `id` of `url`; `gate` is the window's
    // page gate's answer for its question.
    Commands started(std::uint64_t id, std::string url, PageDialogGate::Verdict gate);
    // The web view asks where it goes. `window_alive`: the window is still there.
    Commands destination_asked(std::uint64_t id, bool window_alive);
    // The handler's answer: `file`, or nothing to refuse it.
    Commands decided(std::uint64_t id, const std::optional<std::filesystem::path>& file);
    // How the view can write the chosen file (CheckPath): `path`, or why it
    // cannot. `file_text` names the file for the log; `shown_name` is the
    // row's name; `window_alive` as above.
    Commands path_checked(std::uint64_t id, const Result<std::string>& path, const std::string& file_text,
                          const std::string& shown_name, bool window_alive);
    // The web view reports a failure; `by_user`: a cancel.
    Commands failed(std::uint64_t id, bool by_user, const std::optional<std::string>& message);
    // The web view is done with it. `completeness` tells how whole the data
    // is, asked only when nothing failed.
    Commands finished(std::uint64_t id, const std::function<Outcome()>& completeness);
    // The row ended (EndRow).
    Commands row_ended(std::uint64_t id, Outcome outcome);
    // The handler says where the finished data is: `file` (shown as
    // `file_name`), or nothing when it was not kept; `note`, a line for the row.
    Commands settled(std::uint64_t id, const std::optional<std::filesystem::path>& file, const std::string& file_name,
                     const std::string& note);
    // What the backend found about the saved file (Inspect).
    Commands inspected(std::uint64_t id, bool runs, std::optional<std::uint64_t> size);
    // The user chose the row's Cancel.
    Commands cancel_chosen(std::uint64_t id);
    // The bar's time is up.
    Commands clear_due();
    // The bar went with its window.
    void bar_gone() { rows_.clear(); }

    // A sample of a running row: `received` bytes of `total`, `now` in
    // seconds of a steady clock. Nothing for a row that does not run.
    std::optional<Sample> sample(std::uint64_t id, double now, std::uint64_t received,
                                 std::optional<std::uint64_t> total);

    const std::vector<Row>& rows() const { return rows_; }
    const Row* row(std::uint64_t id) const;
    // The ids of the rows that run, to sample.
    std::vector<std::uint64_t> running() const;
    // Where the handler asked the data to go (empty before that).
    std::filesystem::path destination(std::uint64_t id) const;
    // The web view no longer needs to be told anything about it.
    bool done_with(std::uint64_t id) const { return records_.count(id) == 0; }

private:
    struct Record {
        std::string url;
        bool failed = false;
        bool reported = false;
        bool listed = false;            // has a row
        bool cancel_requested = false;  // refused, or cancelled from the row
        bool cancelled = false;
        bool asking = false;    // holds the window's download question
        bool deciding = false;  // the handler has been asked where it goes
        bool decided = false;
        std::filesystem::path chosen;       // the handler's answer, being checked
        std::filesystem::path destination;  // where the view writes the data
        std::string problem;  // why the view cannot write where the handler asked
    };

    Record* record(std::uint64_t id);
    Row* find_row(std::uint64_t id);
    void question_closed(Commands& out, std::uint64_t id, Record& r, bool accepted);
    void add_row(Commands& out, std::uint64_t id, const std::string& name);
    void clear_later(Commands& out);
    void forget_if_done(std::uint64_t id);

    std::map<std::uint64_t, Record> records_;
    std::vector<Row> rows_;
};

}  // namespace kiln::core
