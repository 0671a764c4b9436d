#include "core/download_list.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kiln::core {

namespace {

using Kind = DownloadCommand::Kind;

DownloadCommand command(Kind kind, std::uint64_t id = 0) {
    DownloadCommand c;
    c.kind = kind;
    c.id = id;
    return c;
}

DownloadCommand log_line(Level level, std::string text, std::string limit_kind = {}) {
    DownloadCommand c;
    c.kind = Kind::Log;
    c.line = LogLine{level, std::move(text), std::move(limit_kind)};
    return c;
}

}  // namespace

DownloadList::Record* DownloadList::record(std::uint64_t id) {
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : &it->second;
}

DownloadList::Row* DownloadList::find_row(std::uint64_t id) {
    auto it = std::find_if(rows_.begin(), rows_.end(), [id](const Row& r) { return r.id == id; });
    return it == rows_.end() ? nullptr : &*it;
}

const DownloadList::Row* DownloadList::row(std::uint64_t id) const {
    auto it = std::find_if(rows_.begin(), rows_.end(), [id](const Row& r) { return r.id == id; });
    return it == rows_.end() ? nullptr : &*it;
}

std::vector<std::uint64_t> DownloadList::running() const {
    std::vector<std::uint64_t> ids;
    for (const Row& r : rows_)
        if (r.state == RowState::Running) ids.push_back(r.id);
    return ids;
}

std::filesystem::path DownloadList::destination(std::uint64_t id) const {
    auto it = records_.find(id);
    return it == records_.end() ? std::filesystem::path() : it->second.destination;
}

// The download's question is over: the gate may let the next one ask.
void DownloadList::question_closed(Commands& out, std::uint64_t id, Record& r, bool accepted) {
    if (!std::exchange(r.asking, false)) return;
    DownloadCommand c = command(Kind::QuestionClosed, id);
    c.accepted = accepted;
    out.push_back(std::move(c));
}

void DownloadList::forget_if_done(std::uint64_t id) {
    Record* r = record(id);
    // A question still open gets its answer, which closes it.
    if (r != nullptr && r->reported && (!r->deciding || r->decided)) records_.erase(id);
}

DownloadList::Commands DownloadList::started(std::uint64_t id, std::string url, PageDialogGate::Verdict gate) {
    Commands out;
    Record& r = records_[id];
    r.url = std::move(url);
    // Only as many questions as the user started; the rest end at once.
    if (gate == PageDialogGate::Verdict::Ask) {
        r.asking = true;
        return out;
    }
    out.push_back(log_line(Level::Info,
                           std::string("refused a download the page started: ") +
                               (gate == PageDialogGate::Verdict::AlreadyOpen
                                    ? "it already asked where to save one"
                                    : "it asked again too soon after the last one"),
                           "download refused"));
    r.cancel_requested = true;
    out.push_back(command(Kind::Cancel, id));
    return out;
}

DownloadList::Commands DownloadList::destination_asked(std::uint64_t id, bool window_alive) {
    Commands out;
    Record* r = record(id);
    // Refused before it asked: nothing to decide.
    if (r == nullptr || r->cancel_requested) return out;
    if (!window_alive) {
        out.push_back(command(Kind::Cancel, id));
        return out;
    }
    r->deciding = true;
    out.push_back(command(Kind::AskWhere, id));
    return out;
}

DownloadList::Commands DownloadList::decided(std::uint64_t id, const std::optional<std::filesystem::path>& file) {
    Commands out;
    Record* r = record(id);
    if (r == nullptr || std::exchange(r->decided, true)) return out;
    question_closed(out, id, *r, file.has_value());
    // Failed meanwhile (reported already): nothing is left to decide.
    if (r->reported) {
        forget_if_done(id);
        return out;
    }
    if (!file || !file->is_absolute()) {
        // A refusal ends as cancelled; a destination the view cannot write
        // to is a failure.
        r->cancel_requested = !file;
        out.push_back(command(Kind::Cancel, id));
        return out;
    }
    r->chosen = *file;
    DownloadCommand check = command(Kind::CheckPath, id);
    check.file = *file;
    out.push_back(std::move(check));
    return out;
}

DownloadList::Commands DownloadList::path_checked(std::uint64_t id, const Result<std::string>& path,
                                                  const std::string& file_text, const std::string& shown_name,
                                                  bool window_alive) {
    Commands out;
    Record* r = record(id);
    if (r == nullptr || r->reported || !r->decided) return out;
    if (!path) {
        r->problem = path.error().message;
        out.push_back(log_line(Level::Warn, "a download cannot be written to " + file_text + ": " + r->problem));
        out.push_back(command(Kind::Cancel, id));
        return out;
    }
    r->destination = r->chosen;
    DownloadCommand write = command(Kind::Write, id);
    write.path = *path;
    out.push_back(std::move(write));
    if (window_alive) {
        add_row(out, id, shown_name);
        r->listed = true;
    }
    return out;
}

void DownloadList::add_row(Commands& out, std::uint64_t id, const std::string& name) {
    // Ended rows make room for new ones, oldest first.
    while (rows_.size() >= kMaxRows) {
        auto it = std::find_if(rows_.begin(), rows_.end(), [](const Row& row) {
            return row.state == RowState::Saved || row.state == RowState::NotSaved;
        });
        if (it == rows_.end()) break;
        out.push_back(command(Kind::RemoveRow, it->id));
        rows_.erase(it);
    }
    Row row;
    row.id = id;
    row.name = name;
    row.status = progress_text(0, std::nullopt, std::nullopt);
    rows_.push_back(std::move(row));
    out.push_back(command(Kind::ShowRow, id));
    clear_later(out);
}

// Set afresh: the bar goes a while after the last download ended.
void DownloadList::clear_later(Commands& out) {
    const bool idle = std::none_of(rows_.begin(), rows_.end(), [](const Row& row) {
        return row.state == RowState::Running || row.state == RowState::Ending;
    });
    out.push_back(command(idle ? Kind::ClearLater : Kind::KeepBar));
}

DownloadList::Commands DownloadList::failed(std::uint64_t id, bool by_user, const std::optional<std::string>& message) {
    Commands out;
    Record* r = record(id);
    if (r == nullptr) return out;
    r->failed = true;
    if (by_user && r->cancel_requested) r->cancelled = true;
    else if (by_user && !r->problem.empty()) return out;  // ended here for that problem, said already
    else if (message) out.push_back(log_line(Level::Warn, "a download failed: " + *message));
    return out;
}

DownloadList::Commands DownloadList::finished(std::uint64_t id, const std::function<Outcome()>& completeness) {
    Commands out;
    Record* r = record(id);
    if (r == nullptr || r->reported) return out;
    r->reported = true;
    // Ended before anyone was asked: not the user's answer.
    if (!r->deciding) question_closed(out, id, *r, true);
    Outcome outcome = Outcome::Failed;
    if (r->cancelled) outcome = Outcome::Cancelled;
    else if (r->failed) outcome = Outcome::Failed;
    else outcome = completeness();
    if (r->listed) {
        DownloadCommand end = command(Kind::EndRow, id);
        end.outcome = outcome;
        end.sample = outcome != Outcome::Cancelled && outcome != Outcome::Failed;
        out.push_back(std::move(end));
    }
    DownloadCommand report = command(Kind::Report, id);
    report.outcome = outcome;
    report.file = r->destination;
    report.problem = r->problem;
    out.push_back(std::move(report));
    forget_if_done(id);
    return out;
}

DownloadList::Commands DownloadList::row_ended(std::uint64_t id, Outcome outcome) {
    Commands out;
    Row* row = find_row(id);
    if (row == nullptr || row->state != RowState::Running) return out;
    row->state = RowState::Ending;
    row->outcome = outcome;
    row->status = "Finishing\xE2\x80\xA6";
    out.push_back(command(Kind::DrawRow, id));
    return out;
}

DownloadList::Commands DownloadList::settled(std::uint64_t id, const std::optional<std::filesystem::path>& file,
                                             const std::string& file_name, const std::string& note) {
    Commands out;
    Row* row = find_row(id);
    if (row == nullptr || row->state != RowState::Ending) return out;
    row->note = note;
    if (file) {
        row->state = RowState::Saved;
        row->file = *file;
        row->name = file_name;
        row->status = note.empty() ? std::string("Done") : note;
        DownloadCommand inspect = command(Kind::Inspect, id);
        inspect.file = *file;
        out.push_back(command(Kind::DrawRow, id));
        out.push_back(std::move(inspect));
    } else {
        row->state = RowState::NotSaved;
        const char* what = row->outcome == Outcome::Cancelled ? "Cancelled" : "Failed";
        row->status = note.empty() ? std::string(what) : note;
        out.push_back(command(Kind::DrawRow, id));
    }
    clear_later(out);
    return out;
}

DownloadList::Commands DownloadList::inspected(std::uint64_t id, bool runs, std::optional<std::uint64_t> size) {
    Commands out;
    Row* row = find_row(id);
    if (row == nullptr || row->state != RowState::Saved) return out;
    if (size && row->note.empty()) row->status = "Done \xC2\xB7 " + format_bytes(*size);
    // A program is only ever shown in its folder.
    if (!runs) row->can_open = true;
    out.push_back(command(Kind::DrawRow, id));
    return out;
}

DownloadList::Commands DownloadList::cancel_chosen(std::uint64_t id) {
    Commands out;
    Row* row = find_row(id);
    Record* r = record(id);
    if (row == nullptr || row->state != RowState::Running || r == nullptr || r->reported) return out;
    r->cancel_requested = true;
    out.push_back(command(Kind::Cancel, id));
    return out;
}

DownloadList::Commands DownloadList::clear_due() {
    Commands out;
    rows_.clear();
    out.push_back(command(Kind::RemoveBar));
    return out;
}

std::optional<DownloadList::Sample> DownloadList::sample(std::uint64_t id, double now, std::uint64_t received,
                                                         std::optional<std::uint64_t> total) {
    Row* row = find_row(id);
    if (row == nullptr || row->state != RowState::Running) return std::nullopt;
    Sample s;
    s.transfer.received = received;
    s.transfer.total = total;
    row->meter.add(now, received);
    if (total) {
        const double fraction = std::min(1.0, static_cast<double>(received) / static_cast<double>(*total));
        if (!row->fraction || std::abs(fraction - *row->fraction) >= 0.001) {
            row->fraction = fraction;
            s.fraction_changed = true;
        }
    } else if (received > 0) {
        s.pulse = true;
    }
    row->status = progress_text(received, total, row->meter.rate());
    return s;
}

}  // namespace kiln::core
