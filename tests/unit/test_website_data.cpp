// The web view's data folder and cookie store: private, checked as SQLite
// checks it, and a store that is no sound database, or that has a journal
// file SQLite must not open, is set aside with its journal files instead of
// keeping every cookie from being saved.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/website_data.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kiln::core::ContentCheck;
using test_support::TempDir;

// A database header as SQLite writes one, for a page size.
std::string header(unsigned page = 4096) {
    std::string h(100, '\0');
    h.replace(0, 16, std::string("SQLite format 3\0", 16));
    h[16] = static_cast<char>(page == 65536 ? 0 : page >> 8);
    h[17] = static_cast<char>(page == 65536 ? 1 : page & 0xff);
    h[18] = 1;
    h[19] = 1;
    h[21] = 64;
    h[22] = 32;
    h[23] = 32;
    return h;
}

void write(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

void exec(sqlite3* db, const char* sql) {
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

// A database with a table of cookies, as the web view keeps them. `in_flight`
// runs with it still open and, for `state` "hot", inside a transaction that
// has already written to the file: a crash at that moment leaves what
// in_flight copies.
void make_store(const fs::path& p, int cookies, const std::string& state = "closed",
                const std::function<void()>& in_flight = {}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    if (state == "wal") exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
    exec(db, "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path TEXT, "
             "expiry INTEGER, lastAccessed INTEGER, isSecure INTEGER, isHttpOnly INTEGER, sameSite INTEGER)");
    exec(db, "CREATE INDEX cookies_host ON moz_cookies (host)");
    sqlite3_stmt* insert = nullptr;
    const char* sql = "INSERT INTO moz_cookies (name, value, host, path, expiry) VALUES (?, ?, ?, '/', ?)";
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &insert, nullptr), SQLITE_OK);
    exec(db, "BEGIN");
    for (int i = 0; i < cookies; ++i) {
        const std::string name = "cookie" + std::to_string(i), host = "host" + std::to_string(i % 97) + ".test";
        const std::string value(40 + i % 60, static_cast<char>('a' + i % 26));
        sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, host.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 4, 4102444800 + i);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(db, "COMMIT");
    if (state == "hot") {
        // A cache this small spills the changed pages into the file itself.
        exec(db, "PRAGMA cache_size=2; BEGIN; UPDATE moz_cookies SET value = value || 'changed'");
        ASSERT_TRUE(fs::exists(p.string() + "-journal"));
    }
    if (in_flight) in_flight();
    sqlite3_close(db);
}

// What a program killed at that moment leaves: the files as they are now.
std::function<void()> copy_to(const fs::path& from, const fs::path& to) {
    return [from, to] {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            if (fs::exists(from.string() + suffix)) fs::copy_file(from.string() + suffix, to.string() + suffix);
    };
}

// Overwrites `length` bytes at `offset`, keeping the size.
void damage(const fs::path& p, std::uint64_t offset, std::uint64_t length) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    for (std::uint64_t i = 0; i < length; ++i) f.put(static_cast<char>(0xa5 ^ (i * 7)));
}

struct Fixture {
    TempDir dir;
    fs::path folder = dir.path() / "webview";
    fs::path store = folder / "cookies.sqlite";
    Fixture() { fs::create_directories(folder); }

    std::vector<std::string> prepare() {
        auto prepared = kiln::core::prepare_cookie_store(folder, "cookies.sqlite");
        EXPECT_TRUE(prepared);
        if (!prepared) return {};
        EXPECT_EQ(prepared->file, store);
        // Whatever happened, SQLite finds an empty store of ours only, or the one that was kept.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store)));
        EXPECT_EQ(mode_of(store), 0600u);
        return prepared->warnings;
    }
};

TEST(WebsiteData, SqliteHeaders) {
    EXPECT_TRUE(kiln::core::sqlite_header_sound("", 0));
    EXPECT_TRUE(kiln::core::sqlite_header_sound(header(), 4096 * 3));
    EXPECT_TRUE(kiln::core::sqlite_header_sound(header(65536), 65536));
    EXPECT_TRUE(kiln::core::sqlite_header_sound(header(512), 512 * 7));
    auto changed = [](std::size_t at, char value) {
        std::string h = header();
        h[at] = value;
        return h;
    };
    const struct {
        const char* name;
        std::string head;
        std::uint64_t size;
    } bad[] = {
        {"text", std::string(100, 'x'), 100},
        {"shorter than a header", header().substr(0, 50), 50},
        {"magic off by one byte", changed(5, 'f'), 4096},
        {"page size not a power of two", changed(17, 1), 4096},
        {"page size too small", [] { std::string h = header(); h[16] = 1; h[17] = 0; return h; }(), 4096},
        {"unknown format version", changed(18, 3), 4096},
        {"payload fraction", changed(21, 63), 4096},
        {"cut short mid-page", header(), 4096 + 100},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(kiln::core::sqlite_header_sound(c.head, c.size));
    }
    // Reserved space per page that leaves less than SQLite needs.
    std::string tiny = header(512);
    tiny[20] = 40;
    EXPECT_FALSE(kiln::core::sqlite_header_sound(tiny, 512));
}

TEST(WebsiteData, WhichFilesSqliteMayOpen) {
    const unsigned me = 1000;
    kiln::core::FileFacts own;
    own.exists = own.regular = true;
    own.owner = me;
    own.mode = 0644;
    auto with = [&](const std::function<void(kiln::core::FileFacts&)>& change) {
        auto facts = own;
        change(facts);
        return facts;
    };
    const struct {
        const char* name;
        kiln::core::FileFacts facts;
        std::string why;
    } cases[] = {
        {"none there", {}, ""},
        {"our own", own, ""},
        {"our own, open to the group", with([](auto& f) { f.mode = 0664; }), ""},
        {"a link", with([](auto& f) { f.link = true, f.regular = false; }), "is a symbolic link"},
        {"a folder or a FIFO", with([](auto& f) { f.regular = false; }), "is not a regular file"},
        {"another user's", with([&](auto& f) { f.owner = me + 1; }), "belongs to another user"},
        {"root's, for a user", with([](auto& f) { f.owner = 0; }), "belongs to another user"},
        {"writable by anyone", with([](auto& f) { f.mode = 0646; }), "can be written by other users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiln::core::unsound_file(c.facts, me), c.why);
    }
}

TEST(WebsiteData, SetAsideNamesNeverReplaceAKeptStore) {
    const fs::path store = "/d/cookies.sqlite";
    const struct {
        const char* name;
        std::set<std::string> taken;
        std::optional<fs::path> aside;
    } cases[] = {
        {"the first", {}, "/d/cookies.sqlite.corrupt"},
        {"a store kept before", {"/d/cookies.sqlite.corrupt"}, "/d/cookies.sqlite.corrupt.2"},
        {"only a journal of one kept before", {"/d/cookies.sqlite.corrupt-wal"}, "/d/cookies.sqlite.corrupt.2"},
        {"a gap", {"/d/cookies.sqlite.corrupt", "/d/cookies.sqlite.corrupt.3"}, "/d/cookies.sqlite.corrupt.2"},
        {"all taken",
         [] {
             std::set<std::string> all{"/d/cookies.sqlite.corrupt"};
             for (int n = 2; n <= kiln::core::kMaxSetAside; ++n)
                 all.insert("/d/cookies.sqlite.corrupt." + std::to_string(n));
             return all;
         }(),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiln::core::set_aside_name(store, [&](const fs::path& p) { return c.taken.count(p.string()) != 0; }),
                  c.aside);
    }
}

TEST(WebsiteData, NewFolderAndStoreArePrivate) {
    TempDir dir;
    const auto folder = dir.path() / "share" / "app" / "webview";
    auto store = kiln::core::prepare_cookie_store(folder, "cookies.sqlite");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->file, folder / "cookies.sqlite");
    EXPECT_TRUE(store->warnings.empty());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
    EXPECT_EQ(fs::file_size(store->file), 0u);  // an empty database, ready for SQLite
    EXPECT_EQ(mode_of(store->file), 0600u);
}

// Sound stores as a crash can leave them: the check finds them sound and
// changes none of their bytes; recovering them is SQLite's, when the web
// view opens them.
TEST(WebsiteData, SoundStoresAreKeptExactlyAsTheyWere) {
    for (const std::string state : {"closed", "wal", "hot"}) {
        SCOPED_TRACE(state);
        Fixture f;
        TempDir source;
        make_store(source.path() / "db", 3000, state, copy_to(source.path() / "db", f.store));
        ::chmod(f.folder.c_str(), 0755);
        std::map<std::string, std::string> before;
        for (const auto& name : names_in(f.folder)) {
            before[name] = read(f.folder / name);
            ::chmod((f.folder / name).c_str(), 0644);
        }
        ASSERT_EQ(before.size(), state == "closed" ? 1u : 2u + (state == "wal"));

        EXPECT_EQ(f.prepare(), std::vector<std::string>{});
        EXPECT_EQ(mode_of(f.folder), 0700u);
        // Nothing renamed, nothing left from the check.
        ASSERT_EQ(names_in(f.folder).size(), before.size());
        for (const auto& [name, bytes] : before) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(read(f.folder / name) == bytes) << "changed";
            EXPECT_EQ(mode_of(f.folder / name), 0600u);
        }
    }
}

TEST(WebsiteData, ADamagedStoreIsSetAsideWithItsJournal) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"garbage", [](const fs::path& p) { write(p, "\x89PNG\r\n not a database at all"); }},
        {"a header cut short", [](const fs::path& p) { write(p, header() + "half a page"); }},
        {"a sound header, garbage from byte 100",
         [](const fs::path& p) {
             make_store(p, 2000);
             damage(p, 100, fs::file_size(p) - 100);
         }},
        {"a damaged page",
         [](const fs::path& p) {
             make_store(p, 2000);
             damage(p, 4096 * 3 + 8, 64);
         }},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"a link", [](const fs::path& p) { fs::create_symlink("/etc/passwd", p); }},
    };
    for (const bool with_journal : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (with_journal ? ", with a journal" : ""));
            Fixture f;
            c.make(f.store);
            const auto type = fs::symlink_status(f.store).type();
            const std::string original = type == fs::file_type::regular ? read(f.store) : "";
            if (with_journal) write(f.store.string() + "-journal", "old journal");
            const auto warnings = f.prepare();
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].rfind("the cookie store " + f.store.string() + " was not a readable database (", 0),
                      0u)
                << warnings[0];
            EXPECT_NE(warnings[0].find("set aside as " + f.store.string() + ".corrupt"), std::string::npos)
                << warnings[0];
            EXPECT_EQ(fs::symlink_status(f.store.string() + ".corrupt").type(), type);
            if (type == fs::file_type::regular) {
                EXPECT_EQ(read(f.store.string() + ".corrupt"), original);
            }
            std::set<std::string> expected{"cookies.sqlite", "cookies.sqlite.corrupt"};
            if (with_journal) {
                expected.insert("cookies.sqlite.corrupt-journal");
                EXPECT_EQ(read(f.store.string() + ".corrupt-journal"), "old journal");
            }
            EXPECT_EQ(names_in(f.folder), expected);
            EXPECT_EQ(fs::file_size(f.store), 0u);
        }
    }
}

TEST(WebsiteData, AJournalSqliteMustNotOpenSetsTheStoreAside) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* journal;
        const char* why;
        std::function<void(const fs::path&, const fs::path& elsewhere)> make;
    } cases[] = {
        {"-journal", "is a symbolic link",
         [](const fs::path& p, const fs::path& elsewhere) { fs::create_symlink(elsewhere, p); }},
        {"-wal", "is a symbolic link",
         [](const fs::path& p, const fs::path& elsewhere) { fs::create_symlink(elsewhere, p); }},
        {"-shm", "is a symbolic link",
         [](const fs::path& p, const fs::path& elsewhere) { fs::create_symlink(elsewhere, p); }},
        {"-wal", "is not a regular file", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
        {"-journal", "is not a regular file", [](const fs::path& p, const fs::path&) { ::mkfifo(p.c_str(), 0600); }},
        {"-wal", "can be written by other users", [](const fs::path& p, const fs::path&) { write(p, "wal", 0666); }},
        // Running as root, another user's file can be made here.
        {"-journal", "belongs to another user",
         [root](const fs::path& p, const fs::path&) {
             write(p, "journal");
             if (root) {
                 ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
             }
         }},
    };
    for (const auto& c : cases) {
        if (!root && std::string(c.why) == "belongs to another user") continue;
        SCOPED_TRACE(std::string(c.journal) + " " + c.why);
        Fixture f;
        make_store(f.store, 200);
        const std::string original = read(f.store);
        const fs::path elsewhere = f.dir.path() / "someone-elses";
        write(elsewhere, "not to be touched");
        const fs::path journal = f.store.string() + c.journal;
        c.make(journal, elsewhere);

        const auto warnings = f.prepare();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], "the cookie store " + f.store.string() + " has a journal file SQLite must not open (" +
                                   journal.string() + " " + c.why + "); it was set aside as " + f.store.string() +
                                   ".corrupt with its journal files cookies.sqlite.corrupt" + c.journal +
                                   " and the web view starts without cookies");
        EXPECT_EQ(names_in(f.folder),
                  (std::set<std::string>{"cookies.sqlite", "cookies.sqlite.corrupt",
                                         std::string("cookies.sqlite.corrupt") + c.journal}));
        EXPECT_EQ(read(f.store.string() + ".corrupt"), original);
        EXPECT_EQ(read(elsewhere), "not to be touched");
        EXPECT_EQ(fs::file_size(f.store), 0u);
    }
}

TEST(WebsiteData, ALaterDamagedStoreKeepsTheFirstOneSetAside) {
    Fixture f;
    write(f.store, "first damaged store");
    EXPECT_EQ(f.prepare().size(), 1u);
    write(f.store, "second damaged store");
    write(f.store.string() + "-wal", "its wal");
    const auto warnings = f.prepare();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("set aside as " + f.store.string() + ".corrupt.2 with its journal files "
                                                                     "cookies.sqlite.corrupt.2-wal"),
              std::string::npos)
        << warnings[0];
    EXPECT_EQ(read(f.store.string() + ".corrupt"), "first damaged store");
    EXPECT_EQ(read(f.store.string() + ".corrupt.2"), "second damaged store");
    EXPECT_EQ(read(f.store.string() + ".corrupt.2-wal"), "its wal");
}

TEST(WebsiteData, AForeignJournalBesideNoStoreIsSetAside) {
    Fixture f;
    fs::create_symlink("/etc/passwd", f.store.string() + "-wal");
    const auto warnings = f.prepare();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("its journal files were set aside as cookies.sqlite.corrupt-wal"), std::string::npos)
        << warnings[0];
    EXPECT_EQ(names_in(f.folder), (std::set<std::string>{"cookies.sqlite", "cookies.sqlite.corrupt-wal"}));
}

TEST(WebsiteData, TheCheckLeavesNoCopyBehind) {
    Fixture f;
    make_store(f.store, 100);
    write(f.store.string() + "-journal", "");
    // A check that was killed left its scratch folder, with a copy of the cookies in it.
    const fs::path left = f.folder / ".cookies.sqlite.check-Ab12Cd";
    fs::create_directory(left);
    write(left / "store", "a copy of the cookies");
    EXPECT_EQ(f.prepare(), std::vector<std::string>{});
    EXPECT_EQ(names_in(f.folder), (std::set<std::string>{"cookies.sqlite", "cookies.sqlite-journal"}));
}

TEST(WebsiteData, ContentChecks) {
    TempDir dir;
    const fs::path store = dir.path() / "db";
    make_store(store, 500);
    EXPECT_EQ(kiln::core::check_sqlite_content(store, false).outcome, ContentCheck::Outcome::Sound);
    damage(store, 4096 + 8, 32);
    const auto check = kiln::core::check_sqlite_content(store, false);
    EXPECT_EQ(check.outcome, ContentCheck::Outcome::Damaged);
    EXPECT_FALSE(check.detail.empty());
    EXPECT_EQ(check.detail.find('\n'), std::string::npos);
    // A path SQLite would read as a URI's query or fragment stays a path.
    const fs::path odd = dir.path() / "a?b#c%20d";
    make_store(odd, 10);
    EXPECT_EQ(kiln::core::check_sqlite_content(odd, false).outcome, ContentCheck::Outcome::Sound);
    EXPECT_EQ(kiln::core::check_sqlite_content(odd, true).outcome, ContentCheck::Outcome::Sound);
}

}  // namespace
