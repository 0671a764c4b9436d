/*
 * Gets an SQLite cookie store ready before the web view opens it. prepare_cookie_store makes the
 * folder, judges the store and its journal files by their lstat facts, then by the database
 * header, and last by SQLite's own quick check. The cheap tests come first, so SQLite is not
 * handed a file that failed one of them. A store found unsound is renamed together with its
 * journals, and a fresh empty file takes its place. Apart from failing to create the folder,
 * trouble is reported as warnings in the returned CookieStore and does not stop the work.
 */
#include "core/website_data.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/paths.h"
#include "core/posix.h"

namespace kiln::core {

namespace {

// The length is given because the closing NUL is part of the magic; without it the view would stop
// at 15 bytes.
constexpr std::string_view kMagic{"SQLite format 3\0", 16};
constexpr std::size_t kHeaderSize = 100;
// What SQLite says of a damaged store is kept short in the log line.
constexpr std::size_t kMaxDetail = 200;

// Goes through unsigned char so that bytes from 0x80 up do not turn negative before they are
// shifted or compared.
unsigned byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Opens a regular file of ours without following a link; none otherwise.
Fd open_own_file(const std::filesystem::path& path, int flags) {
    // O_NONBLOCK keeps the open from hanging on a FIFO put under this name, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. O_NOFOLLOW covers only the last part of the
    // path.
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd) return fd;
    struct stat st {};
    // Asks the open descriptor, not the path, so the answer is about the very file the caller will
    // use.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Fd();
    return fd;
}

// Takes all group and other permissions away and leaves the owner's as they were: 0644 becomes
// 0600. A missing file, or one that is not ours, is left alone, and a failed change is not
// reported.
void make_file_private(const std::filesystem::path& path) {
    const Fd fd = open_own_file(path, O_RDONLY);
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd.get(), st.st_mode & 0700);
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    return path.string() + std::string(suffix);
}

bool header_sound(const std::filesystem::path& store, std::uint64_t size) {
    const Fd fd = open_own_file(store, O_RDONLY);
    if (!fd) return false;
    std::string head;
    (void)read_all(fd.get(), head, kHeaderSize);
    // A failed or short read needs no branch of its own: a head under kHeaderSize bytes is refused
    // for a file that is not empty.
    return sqlite_header_sound(head, size);
}

std::string first_line(std::string text) {
    if (const auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    if (text.size() > kMaxDetail) text.resize(kMaxDetail);
    return text;
}

// A file name as an SQLite URI ("file:///...?query"): all but the plainest
// bytes escaped, so '?', '#' and '%' in a folder name stay part of the path.
std::string sqlite_uri(const std::filesystem::path& path, std::string_view query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : path.string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 0xf]);
        }
    }
    uri += "?";
    uri += query;
    return uri;
}

ContentCheck outcome_of(int rc, sqlite3* db) {
    // The handle can be null when the open ran out of memory; then only the code itself can be put
    // into words. The message belongs to the handle, so this has to run before sqlite3_close.
    std::string what = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The low byte is the primary code, so extended codes count as well: 267 & 0xff is 11,
    // SQLITE_CORRUPT.
    const int primary = rc & 0xff;
    // Damage is what SQLite reads in the file; anything else (no memory, a
    // read error, a lock) says nothing of the store, which is kept.
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
        return {ContentCheck::Outcome::Damaged, first_line(what)};
    return {ContentCheck::Outcome::Unchecked, first_line(what)};
}

ContentCheck quick_check(const std::string& name, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        ContentCheck result = outcome_of(rc, db);
        // A failed open usually still gives a handle that has to be closed; closing a null one
        // does nothing.
        sqlite3_close(db);
        return result;
    }
    // With no wait, a lock held by someone else comes back at once as Unchecked instead of holding
    // up the start.
    sqlite3_busy_timeout(db, 0);
    // A copy's recovery need not reach the disk: the copy is thrown away.
    if ((flags & SQLITE_OPEN_READWRITE) != 0) sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    ContentCheck result;
    sqlite3_stmt* statement = nullptr;
    // The first problem is enough to know; a sound store is read to the end.
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &statement, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        // The text belongs to the statement and is gone after sqlite3_finalize, hence the copy.
        const std::string said = text != nullptr ? text : "";
        if (said != "ok") result = {ContentCheck::Outcome::Damaged, first_line(said)};
    } else {
        // Reached when prepare or step failed. Damage can show up here too, as an error code in
        // place of a row.
        result = outcome_of(rc, db);
    }
    // The statement goes first: sqlite3_close refuses a connection that still has one.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

// Copies a regular file of ours into a new file of ours only.
Status copy_own_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    Fd in(open_own_file(from, O_RDONLY));
    if (!in) return make_error("cannot read " + from.string() + ": " + errno_text(errno));
    // O_EXCL makes the open fail if the name exists, so nothing is overwritten, and the mode keeps
    // the cookies from other users from the start.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return make_error("cannot write " + to.string() + ": " + errno_text(errno));
    std::string buffer(1 << 17, '\0');
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        // A signal came before any data was read; the read is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error("cannot read " + from.string() + ": " + errno_text(errno));
        if (n == 0) return {};
        if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            return make_error("cannot write " + to.string() + ": " + errno_text(errno));
    }
}

// Shared by check_copy, which makes the folders, and remove_scratch, which finds them again. For a
// store "c.db" the prefix is ".c.db.check-".
std::string scratch_prefix(const std::filesystem::path& store) { return "." + store.filename().string() + ".check-"; }

// Scratch folders a check that never finished (the program was killed) left behind.
void remove_scratch(const std::filesystem::path& store) {
    std::error_code ec;
    const std::string prefix = scratch_prefix(store);
    // If the folder cannot be listed, ec is set and the loop has no rounds.
    for (const auto& entry : std::filesystem::directory_iterator(store.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        struct stat st {};
        // lstat does not follow links, so a link with a matching name is not a directory here and
        // stays.
        if (name.rfind(prefix, 0) != 0 || ::lstat(entry.path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) std::filesystem::remove_all(entry.path(), ec);
    }
}

ContentCheck check_copy(const std::filesystem::path& store) {
    std::string folder = (store.parent_path() / (scratch_prefix(store) + "XXXXXX")).string();
    // mkdtemp makes the folder for this user only and writes the real name over the X's, so folder
    // is right for all the uses below.
    if (::mkdtemp(folder.data()) == nullptr)
        return {ContentCheck::Outcome::Unchecked, "cannot make a folder for the check: " + errno_text(errno)};
    const std::filesystem::path copy = std::filesystem::path(folder) / "store";
    Status copied = copy_own_file(store, copy);
    // The WAL's index is not copied: SQLite rebuilds it from the WAL.
    for (const std::string_view journal : {std::string_view("-journal"), std::string_view("-wal")}) {
        // The journals take the copy's name plus the same suffix, "store-wal" for instance,
        // because SQLite finds them by name. After a first failure the rest is skipped and the
        // error becomes the Unchecked detail.
        if (copied && file_facts(with_suffix(store, journal)).exists)
            copied = copy_own_file(with_suffix(store, journal), with_suffix(copy, journal));
    }
    // Opened for writing, so that SQLite recovers the copy as it will the store.
    ContentCheck result = copied ? quick_check(copy.string(), SQLITE_OPEN_READWRITE)
                                 : ContentCheck{ContentCheck::Outcome::Unchecked, copied.error().message};
    std::error_code ec;
    // Runs whatever the outcome, since the folder holds a full copy of the cookies.
    std::filesystem::remove_all(folder, ec);
    return result;
}

bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Other errors, such as the name being taken, are final; errno is left for the caller's
    // message.
    if (errno != EINVAL) return false;
    // A file system without the flag: the name was free a moment ago.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Any error but ENOENT counts as taken, so a name that cannot be looked at is not used. lstat also
// finds a dangling link.
bool name_taken(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Renames the store's set: journal files first, so that a crash in between
// never leaves a store beside journals that are not its own any more.
void set_aside(const std::filesystem::path& store, const std::string& why, std::vector<std::string>& warnings) {
    // Noted before any rename, as journals can be there without a store; the last warning is
    // worded by it.
    const bool had_store = file_facts(store).exists;
    const std::string opening = "the cookie store " + store.string() + " " + why;
    const auto aside = set_aside_name(store, name_taken);
    if (!aside) {
        warnings.push_back(opening + "; it cannot be set aside: " + std::to_string(kMaxSetAside) +
                           " damaged stores are kept beside it already");
        return;
    }
    std::string moved;
    for (const auto journal : kSqliteJournals) {
        const auto from = with_suffix(store, journal);
        if (!file_facts(from).exists) continue;
        // The suffix goes after the new name, "c.db.corrupt-wal" for "c.db-wal", so SQLite still
        // pairs the journals with the store set aside.
        const auto to = with_suffix(*aside, journal);
        if (!rename_without_replacing(from, to)) {
            warnings.push_back(opening + "; it cannot be set aside: cannot rename " + from.string() + ": " +
                               errno_text(errno));
            return;
        }
        moved += (moved.empty() ? "" : ", ") + to.filename().string();
    }
    if (had_store && !rename_without_replacing(store, *aside)) {
        warnings.push_back(opening + "; it cannot be set aside: " + errno_text(errno));
        return;
    }
    std::string line = opening + "; ";
    if (had_store) {
        line += "it was set aside as " + aside->string();
        if (!moved.empty()) line += " with its journal files " + moved;
        line += " and the web view starts without cookies";
    } else {
        line += "its journal files were set aside as " + moved + " in " + store.parent_path().string();
    }
    warnings.push_back(line);
}

}  // namespace

bool sqlite_header_sound(std::string_view head, std::uint64_t file_size) {
    // SQLite takes an empty file for a new database, so there is no header to judge.
    if (file_size == 0) return true;
    if (file_size < kHeaderSize || head.size() < kHeaderSize) return false;
    if (head.substr(0, kMagic.size()) != kMagic) return false;
    // The page size is big-endian: bytes 10 00 give 4096. The field cannot hold 65536, which is
    // stored as 1.
    const unsigned raw_page = byte_at(head, 16) << 8 | byte_at(head, 17);
    const unsigned page = raw_page == 1 ? 65536 : raw_page;
    // A power of two has a single bit set, so 4096 & 4095 is 0, while 5000 & 4999 is not.
    if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return false;
    // File format versions: 1 (rollback journal) or 2 (write-ahead log).
    if (byte_at(head, 18) < 1 || byte_at(head, 18) > 2 || byte_at(head, 19) < 1 || byte_at(head, 19) > 2)
        return false;
    // Usable page space and the payload fractions SQLite fixes.
    if (page - byte_at(head, 20) < 480) return false;
    if (byte_at(head, 21) != 64 || byte_at(head, 22) != 32 || byte_at(head, 23) != 32) return false;
    // The file must be whole pages: 12288 bytes are three pages of 4096, while 12300 bytes are
    // refused.
    return file_size % page == 0;
}

// Uses lstat, so a link is described as itself and not as the file it leads to.
FileFacts file_facts(const std::filesystem::path& path) {
    FileFacts facts;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Something there that cannot even be looked at is no file to use.
        facts.exists = errno != ENOENT && errno != ENOTDIR;
        return facts;
    }
    facts.exists = true;
    facts.link = S_ISLNK(st.st_mode);
    facts.regular = S_ISREG(st.st_mode);
    facts.owner = st.st_uid;
    facts.mode = st.st_mode & 07777;
    facts.size = static_cast<std::uint64_t>(st.st_size);
    return facts;
}

// Gives the end of a sentence about the file, or an empty string when the file is missing or
// acceptable. Being readable by others is no reason here, since make_file_private later takes that
// right away.
std::string unsound_file(const FileFacts& facts, unsigned user) {
    if (!facts.exists) return {};
    if (facts.link) return "is a symbolic link";
    if (!facts.regular) return "is not a regular file";
    if (facts.owner != user) return "belongs to another user";
    if ((facts.mode & S_IWOTH) != 0) return "can be written by other users";
    return {};
}

std::optional<std::filesystem::path> set_aside_name(const std::filesystem::path& store,
                                                    const std::function<bool(const std::filesystem::path&)>& taken) {
    for (int n = 1; n <= kMaxSetAside; ++n) {
        const auto aside = with_suffix(store, n == 1 ? ".corrupt" : ".corrupt." + std::to_string(n));
        bool free = !taken(aside);
        // The journal names must be free as well, or an older journal could end up beside a store
        // it does not belong to.
        for (const auto journal : kSqliteJournals) free = free && !taken(with_suffix(aside, journal));
        // Tries "c.db.corrupt", then "c.db.corrupt.2", and so on up to kMaxSetAside.
        if (free) return aside;
    }
    return std::nullopt;
}

ContentCheck check_sqlite_content(const std::filesystem::path& store, bool has_journals) {
    if (has_journals) return check_copy(store);
    // immutable=1 makes SQLite skip locks and ignore journals, and lets it read a WAL store
    // without making files beside it. That is right only when there are no journals and nothing
    // writes to the store meanwhile.
    return quick_check(sqlite_uri(store, "immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

Status make_folder_private(const std::filesystem::path& folder) {
    const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return make_error("cannot open " + folder.string() + ": " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return make_error("cannot read " + folder.string() + ": " + errno_text(errno));
    // A folder of another user is left as it is and still counts as success. For our own, 0755
    // becomes 0700.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0)
        return make_error("cannot make " + folder.string() + " private: " + errno_text(errno));
    return {};
}

Result<CookieStore> prepare_cookie_store(const std::filesystem::path& folder, std::string_view name) {
    if (auto ec = create_private_directories(folder))
        return make_error("cannot create folder " + folder.string() + ": " + ec.message());
    CookieStore out;
    out.file = folder / std::string(name);
    // A folder that cannot be made private is worth a warning but does not stop the start.
    if (Status s = make_folder_private(folder); !s) out.warnings.push_back(s.error().message);
    remove_scratch(out.file);

    // Every file is judged by lstat before SQLite is given any of them.
    const unsigned user = ::geteuid();
    const FileFacts store = file_facts(out.file);
    std::string why;
    if (const auto bad = unsound_file(store, user); !bad.empty())
        why = "was not a readable database (it " + bad + ")";
    bool has_journals = false;
    for (const auto journal : kSqliteJournals) {
        const auto path = with_suffix(out.file, journal);
        const FileFacts facts = file_facts(path);
        has_journals = has_journals || facts.exists;
        // The first reason found is the one reported. The loop still goes through the remaining
        // journals, so has_journals is complete.
        if (const auto bad = unsound_file(facts, user); why.empty() && !bad.empty())
            why = "has a journal file SQLite must not open (" + path.string() + " " + bad + ")";
    }
    // SQLite is asked only if neither the store nor a journal gave a reason so far. A missing or
    // empty store holds nothing to check.
    if (why.empty() && store.exists && store.size > 0) {
        if (!header_sound(out.file, store.size)) {
            why = "was not a readable database (its header is damaged)";
        } else {
            const ContentCheck check = check_sqlite_content(out.file, has_journals);
            if (check.outcome == ContentCheck::Outcome::Damaged)
                why = "was not a readable database (" + check.detail + ")";
            else if (check.outcome == ContentCheck::Outcome::Unchecked)
                out.warnings.push_back("the cookie store " + out.file.string() +
                                       " could not be checked and is used as it is: " + check.detail);
        }
    }
    if (!why.empty()) set_aside(out.file, why, out.warnings);

    // A new store is made here, empty and private: SQLite gives its journal
    // files the database's own permissions.
    (void)Fd(::open(out.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Stores and journals from earlier runs may have wider permissions than a file made above.
    make_file_private(out.file);
    for (const auto journal : kSqliteJournals) make_file_private(with_suffix(out.file, journal));
    return out;
}

}  // namespace kiln::core
