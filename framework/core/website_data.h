#pragma once
// The web view's data folder and its cookie store, made private and checked
// before the web view opens them: the cookies are the user's sign-ins.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/result.h"

namespace kiln::core {

// The files SQLite keeps beside a database and opens with it.
inline constexpr std::array<std::string_view, 3> kSqliteJournals = {"-journal", "-wal", "-shm"};

// Whether these bytes can begin an SQLite database of `file_size` bytes: an
// empty file (a new database) or a header that SQLite itself would accept.
bool sqlite_header_sound(std::string_view head, std::uint64_t file_size);

// What lstat tells of a file SQLite would be given (never followed).
struct FileFacts {
    bool exists = false;
    bool link = false;
    bool regular = false;
    unsigned owner = 0;
    unsigned mode = 0;  // permission bits
    std::uint64_t size = 0;
};
FileFacts file_facts(const std::filesystem::path& path);

// Why SQLite must not be given this file ("is a symbolic link", "is not a
// regular file", "belongs to another user", "can be written by other
// users"); empty when it may: it is `user`'s own regular file, or there is
// none. Group write is left to the tightening of the mode: with a group of
// one's own it is the common default.
std::string unsound_file(const FileFacts& facts, unsigned user);

// The name a damaged store is set aside under, its journal files beside it
// as SQLite names them ("<aside>-journal"): "<store>.corrupt", or
// "<store>.corrupt.2" and so on while a file of that set is `taken`; none
// once kMaxSetAside sets are kept.
inline constexpr int kMaxSetAside = 10;
std::optional<std::filesystem::path> set_aside_name(const std::filesystem::path& store,
                                                    const std::function<bool(const std::filesystem::path&)>& taken);

// SQLite's own check of a store (PRAGMA quick_check).
struct ContentCheck {
    enum class Outcome { Sound, Damaged, Unchecked };
    Outcome outcome = Outcome::Sound;
    std::string detail;  // what SQLite or the system said, when not sound
};

// Checks the store as SQLite will find it, leaving it and its journal files
// exactly as they are. Without journal files the store itself is read, as
// immutable: nothing is locked, created or deleted. With them (after a crash
// mid-write) a private copy of the store and its journal or WAL, made in a
// scratch folder beside it, is recovered and checked: even a read-only
// connection rolls nothing back but deletes a WAL beside an empty store and
// writes the WAL's index. The journal files must be `user`'s own regular
// files (see unsound_file).
ContentCheck check_sqlite_content(const std::filesystem::path& store, bool has_journals);

struct CookieStore {
    std::filesystem::path file;
    // Things worth a warning that did not stop the store from being used;
    // one for a store set aside, however many files went with it.
    std::vector<std::string> warnings;
};

// Makes `folder` (and missing parents) readable by this user only, also when
// an earlier version left it open, and readies `folder/name` for SQLite. A
// store that is no sound database (its header, or SQLite's check of its
// pages), or one with a journal file SQLite must not open, is set aside
// with its journal files (renamed, never deleted; see set_aside_name) and
// the store starts empty. The store and its journal files are this user's
// only. Fails only when the folder cannot be made.
Result<CookieStore> prepare_cookie_store(const std::filesystem::path& folder, std::string_view name);

// Makes an existing folder of this user's readable by this user only.
// Symbolic links and other users' folders are left alone.
Status make_folder_private(const std::filesystem::path& folder);

}  // namespace kiln::core
