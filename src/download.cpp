#include "download.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kiln/log.h"
#include "kiln/utf8.h"
#include "page.h"
#include "nibwright_config.h"

namespace nibwright {

namespace download {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Characters that would hide or disguise part of a proposed name: C0 and C1
// controls, DEL, and the bidirectional formatting marks.
bool disguising(std::string_view ch) {
    if (ch.size() == 1) return static_cast<unsigned char>(ch[0]) < 0x20 || ch[0] == 0x7F;
    if (ch.size() == 2) return static_cast<unsigned char>(ch[0]) == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0;
    if (ch.size() == 3 && static_cast<unsigned char>(ch[0]) == 0xE2) {
        const auto b1 = static_cast<unsigned char>(ch[1]), b2 = static_cast<unsigned char>(ch[2]);
        if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) return true;  // LRM RLM, embeddings
        if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return true;                                  // isolates
    }
    return false;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const kiln::utf8::Sequence seq = kiln::utf8::decode(bytes, i);
        if (seq.code_point) out.append(bytes.substr(i, seq.length));
        else out.append(kReplacement);
        i += seq.length;
    }
    return out;
}

std::string file_name_text(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // "." and ".." name folders, not files.
    if (name == "." || name == "..") return {};
    return lossy_utf8(name);
}

namespace {

// The longest start of the text that is whole characters and at most `limit` bytes.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t n = kiln::utf8::decode(text, end).length;
        if (end + n > limit) break;
        end += n;
    }
    return text.substr(0, end);
}

// FNV-1a: short, stable across runs and builds.
std::uint32_t name_hash(std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& final_path, std::size_t name_max) {
    // The name is one component and never "." or "..", so the temporary file
    // always lies in the final file's own folder and the move stays in it.
    const std::string name = file_name_text(final_path);
    std::string leaf = "." + name + std::string(kTempSuffix);
    if (leaf.size() > name_max) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "~%08x", static_cast<unsigned>(name_hash(name)));
        const std::size_t fixed = 1 + std::string_view(tag).size() + kTempSuffix.size();
        const std::size_t room = name_max > fixed ? name_max - fixed : 0;
        leaf = "." + std::string(utf8_prefix(name, room)) + tag + std::string(kTempSuffix);
    }
    return final_path.parent_path() / leaf;
}

std::string beside_name(const std::string& name, unsigned n, std::size_t name_max) {
    std::string stem = name, ext;
    // The extension starts at the last dot, but not at a leading one
    // (".profile"), and takes ".tar" along ("archive.tar.gz").
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        std::size_t start = dot;
        if (start >= 4 && name.compare(start - 4, 4, ".tar") == 0 && start - 4 > 0) start -= 4;
        stem = name.substr(0, start);
        ext = name.substr(start);
    }
    const std::string mark = " (" + std::to_string(n) + ")";
    // An extension that leaves no room is no extension.
    if (mark.size() + ext.size() >= name_max) {
        stem = name;
        ext.clear();
    }
    const std::size_t room = name_max > mark.size() + ext.size() ? name_max - mark.size() - ext.size() : 0;
    return std::string(utf8_prefix(stem, room)) + mark + ext;
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return {error, std::generic_category()};
    // A file system without that kind of rename: a hard link claims the name
    // just as surely.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    const int link_error = errno;
    if (link_error == EEXIST) return {EEXIST, std::generic_category()};
    // Nor links (FAT): look, then move; only a file made in between is lost.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return {EEXIST, std::generic_category()};
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return {errno, std::generic_category()};
}

std::optional<std::string> proposed_name(const std::filesystem::path& destination) {
    const std::string name = file_name_text(destination);
    if (name.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = kiln::utf8::decode(name, i).length;  // valid: lossy_utf8 made it so
        const std::string_view ch = std::string_view(name).substr(i, n);
        if (disguising(ch)) out += '_';
        else out.append(ch);
        i += n;
    }
    return out;
}

void PendingDownloads::put(const Key& key, Paths paths) {
    entries_.insert_or_assign(key, std::move(paths));
}

std::optional<Paths> PendingDownloads::take(const Key& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    Paths paths = std::move(it->second);
    entries_.erase(it);
    return paths;
}

void DeclinedDownloads::mark(const Key& key) {
    keys_.insert(key);
}

bool DeclinedDownloads::take(const Key& key) {
    return keys_.erase(key) > 0;
}

PendingDownloads& pending_downloads() {
    static PendingDownloads table;
    return table;
}

DeclinedDownloads& declined_downloads() {
    static DeclinedDownloads table;
    return table;
}

namespace {

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void decided(const Key& key, const std::optional<std::filesystem::path>& chosen, std::size_t name_max,
             const kiln::DownloadDecision& decide) {
    if (!chosen) {
        declined_downloads().mark(key);
        decide({});
        return;
    }
    const std::filesystem::path temporary = temporary_path(*chosen, name_max);
    remove_quietly(temporary);
    pending_downloads().put(key, Paths{temporary, *chosen});
    decide({temporary, *chosen, {}});
}

void on_requested(kiln::Window& window, const kiln::DownloadEvent& event, kiln::DownloadDecision decide) {
    const Key key{event.url, event.id};
    // A new request under the same key outlives any older mark: a mark the
    // web view never cleared must not hide this download's failure.
    declined_downloads().take(key);

    std::optional<std::filesystem::path> folder;
    if (auto parent = event.destination.parent_path(); !parent.empty()) folder = std::move(parent);
    kiln::DialogService* dialogs = window.app().dialog();
    if (dialogs == nullptr) return decided(key, std::nullopt, event.name_max, decide);
    dialogs->save_file("", folder, proposed_name(event.destination), &window,
                       [key, name_max = event.name_max, decide = std::move(decide)](
                           std::optional<std::filesystem::path> chosen) { decided(key, chosen, name_max, decide); });
}

void move_failed(const Paths& entry, const std::error_code& error) {
    kiln::logging::error(kTarget, "could not move the download into place: " + error.message());
    remove_quietly(entry.temporary);
}

// Replaces the chosen file: the download is known to be whole.
std::optional<std::filesystem::path> put_in_place(const Paths& entry) {
    std::error_code error;
    // rename(2): the final name changes from the old file to the complete new
    // one in one step, or not at all.
    std::filesystem::rename(entry.temporary, entry.final, error);
    if (!error) return entry.final;
    move_failed(entry, error);
    return std::nullopt;
}

// A download that may be incomplete takes the chosen name only when it is
// free; a file there is kept and the download goes beside it.
std::optional<std::filesystem::path> put_beside_any_file(const Paths& entry, std::string& note) {
    std::error_code error = rename_no_replace(entry.temporary, entry.final);
    if (!error) return entry.final;
    const std::string name = file_name_text(entry.final);
    for (unsigned n = 1; error == std::errc::file_exists && n <= 1000; ++n) {
        const std::filesystem::path beside = entry.final.parent_path() / beside_name(name, n);
        error = rename_no_replace(entry.temporary, beside);
        if (error) continue;
        const std::string saved_as = file_name_text(beside);
        kiln::logging::warn(kTarget, "the server did not mark the end of the download, so the existing " + name +
                                         " was kept and the download saved as " + saved_as);
        note = "Saved as \u201C" + saved_as + "\u201D: it may be incomplete, so " + name + " was kept";
        return beside;
    }
    move_failed(entry, error);
    return std::nullopt;
}

void notify_saved(kiln::Window& window, const std::filesystem::path& file, const std::string& note) {
    kiln::NotificationService* notifications = window.app().notification();
    if (notifications == nullptr) return;
    std::string body = file_name_text(file) + " was saved in " + lossy_utf8(file.parent_path().string());
    if (!note.empty()) body += ". " + note;
    if (kiln::Status s = notifications->notify("Download complete", body, nullptr); !s)
        kiln::logging::info(kTarget, "could not announce the finished download: " + s.error().message);
}

void on_finished(kiln::Window& window, const kiln::DownloadEvent& event, const kiln::DownloadDecision& decide) {
    using Outcome = kiln::DownloadEvent::Outcome;
    const Key key{event.url, event.id};
    const bool declined = declined_downloads().take(key);
    const std::optional<Paths> entry = pending_downloads().take(key);
    const bool arrived = event.outcome == Outcome::Complete || event.outcome == Outcome::Unconfirmed;
    const bool cancelled = event.outcome == Outcome::Cancelled;

    std::optional<std::filesystem::path> saved_at;
    std::string note;
    bool saved = false;
    if (entry) {
        if (event.outcome == Outcome::Complete) saved_at = put_in_place(*entry);
        else if (event.outcome == Outcome::Unconfirmed) saved_at = put_beside_any_file(*entry, note);
        else remove_quietly(entry->temporary);
        saved = saved_at.has_value();
        if (cancelled && !declined) kiln::logging::info(kTarget, "a download was cancelled");
    } else {
        saved = arrived;
    }
    if (decide) decide({saved_at, {}, note});
    if (saved_at && !event.window_active) notify_saved(window, *saved_at, note);

    if (saved || declined || cancelled) return;
    if (!event.problem.empty()) {
        // Asking again for the same place would fail the same way.
        kiln::logging::error(kTarget, "a download could not be saved: " + event.problem);
        show_message(window.app(), "Download failed",
                     std::string(config::kProductName) + " could not save the file: " + event.problem +
                         ". Choose another name or folder.",
                     kiln::MessageKind::Error);
        return;
    }
    kiln::logging::error(kTarget, "a download failed");
    show_message(window.app(), "Download failed",
                 std::string(config::kProductName) + " could not save the file. Try again.", kiln::MessageKind::Error);
}

}  // namespace

}  // namespace download

void handle_download(kiln::Window& window, const kiln::DownloadEvent& event, kiln::DownloadDecision decide) {
    if (event.kind == kiln::DownloadEvent::Kind::Requested) return download::on_requested(window, event, std::move(decide));
    download::on_finished(window, event, decide);
}

}  // namespace nibwright
