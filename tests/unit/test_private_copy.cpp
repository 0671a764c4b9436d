// The carried file written out for another process to load: once per
// content, in folders of this user's alone, never through a link or into a
// folder others may write to, and never half written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/private_copy.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Nothing loads these twelve bytes; the tests depend on their number and values alone.
const std::vector<std::uint8_t> kBytes = {'\x7f', 'E', 'L', 'F', 1, 2, 3, 4, 5, 6, 7, 8};

// A file that cannot be opened reads as an empty string, so the comparison with the expected bytes
// fails. Links are followed here, unlike in lstat_of.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Describes a link itself rather than its target, so a link in a copy's place is seen as one.
struct stat lstat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

TEST(PrivateCopy, WrittenOncePerContentIntoPrivateFolders) {
    TempDir dir;
    // Neither folder exists yet; the call has to make both, and the mode check below covers both.
    const fs::path parent = dir.path() / "app" / "ext";
    auto first = kiln::core::place_private_copy(parent, "lib.so", kBytes);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->file, first->folder / "lib.so");
    // The result has its links resolved, so it is compared with the canonical parent; a temporary
    // folder reached through a link would otherwise differ in spelling.
    EXPECT_EQ(first->folder.parent_path(), fs::canonical(parent));
    EXPECT_EQ(first->folder.filename().string().size(), 32u);
    EXPECT_EQ(read(first->file), std::string(kBytes.begin(), kBytes.end()));
    // The mask 07777 takes in the set-ID and sticky bits too, so the mode must be exactly 0700.
    for (const auto& p : {dir.path() / "app", parent, first->folder}) EXPECT_EQ(lstat_of(p).st_mode & 07777, 0700u) << p;
    EXPECT_EQ(lstat_of(first->file).st_mode & 07777, 0500u);
    // The copy is the sole entry, so no temporary file stays behind.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(first->folder), fs::directory_iterator()),
              std::vector<fs::path>{first->file});

    // The same content again: the same file, left in place for whoever loads it.
    const ino_t inode = lstat_of(first->file).st_ino;
    auto again = kiln::core::place_private_copy(parent, "lib.so", kBytes);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->file, first->file);
    // The path would be equal even if a new file had been renamed over the old one; the inode
    // shows that it was not.
    EXPECT_EQ(lstat_of(again->file).st_ino, inode);

    // Another version gets a folder of its own; the first stays as it was.
    std::vector<std::uint8_t> other = kBytes;
    // Thirteen bytes instead of twelve make this another content.
    other.push_back(9);
    auto second = kiln::core::place_private_copy(parent, "lib.so", other);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_NE(second->folder, first->folder);
    EXPECT_EQ(read(first->file), std::string(kBytes.begin(), kBytes.end()));

    // Only a program that knows it runs alone clears the others away.
    fs::create_directory(parent / "not-a-copy");
    // Keeps the copy it is given and leaves alone a folder that is no copy, even though both lie
    // in the same parent.
    kiln::core::remove_other_copies(parent, *second);
    EXPECT_FALSE(fs::exists(first->folder));
    EXPECT_TRUE(fs::exists(second->file));
    EXPECT_TRUE(fs::exists(parent / "not-a-copy"));
}

TEST(PrivateCopy, AWrongCopyIsReplacedWhole) {
    TempDir dir;
    // The cases spoil this same path in turn, each starting from the copy that the case before had
    // put right.
    auto copy = kiln::core::place_private_copy(dir.path() / "ext", "lib.so", kBytes);
    ASSERT_TRUE(copy) << copy.error().message;
    // Holds exactly the right bytes, so comparing contents through the link would find nothing
    // wrong.
    const fs::path decoy = dir.path() / "decoy";
    std::ofstream(decoy, std::ios::binary) << std::string(kBytes.begin(), kBytes.end());
    const std::string expected(kBytes.begin(), kBytes.end());
    const struct {
        const char* name;
        void (*spoil)(const fs::path& file, const fs::path& decoy);
    } cases[] = {
        {"cut short", [](const fs::path& f, const fs::path&) { fs::resize_file(f, 3); }},
        {"same size, other bytes",
         [](const fs::path& f, const fs::path&) {
             ::chmod(f.c_str(), 0600);
             // Opening with in as well as out does not truncate: two bytes change and the size
             // stays 12, so a check of the size alone would miss it.
             std::ofstream(f, std::ios::binary | std::ios::in) << "XX";
             ::chmod(f.c_str(), 0500);
         }},
        {"writable by others", [](const fs::path& f, const fs::path&) { ::chmod(f.c_str(), 0666); }},
        {"a link to the right bytes",
         [](const fs::path& f, const fs::path& d) {
             // The name must be free first, since create_symlink fails on an existing entry.
             fs::remove(f);
             fs::create_symlink(d, f);
         }},
        {"gone", [](const fs::path& f, const fs::path&) { fs::remove(f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil(copy->file, decoy);
        auto again = kiln::core::place_private_copy(dir.path() / "ext", "lib.so", kBytes);
        ASSERT_TRUE(again) << again.error().message;
        const struct stat st = lstat_of(again->file);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0500u);
        EXPECT_EQ(read(again->file), expected);
    }
}

TEST(PrivateCopy, RefusesFoldersOthersControl) {
    TempDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    const struct {
        const char* name;
        void (*prepare)(const fs::path& parent, const fs::path& elsewhere);
        const char* says;
    } cases[] = {
        {"parent is a link", [](const fs::path& p, const fs::path& e) { fs::create_symlink(e, p); },
         "is a symbolic link"},
        {"parent writable by the group",
         [](const fs::path& p, const fs::path&) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0770);
         },
         "may be changed by other users (mode 0770)"},
        {"a folder above may be changed by others",
         [](const fs::path& p, const fs::path&) {
             // The wide mode goes on the folder above. Whoever may write there could move ext away
             // and put another folder in its place.
             fs::create_directories(p);
             ::chmod(p.parent_path().c_str(), 0777);
         },
         "may be changed by other users"},
        {"the content's folder is a link",
         [](const fs::path& p, const fs::path& e) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
             // A first placement reveals the name of the content's folder. That folder is then
             // swapped for a link, so the next placement of the same bytes runs into it.
             auto copy = kiln::core::place_private_copy(p, "lib.so", kBytes);
             ASSERT_TRUE(copy);
             fs::remove_all(copy->folder);
             fs::create_directory_symlink(e, copy->folder);
         },
         "is a symbolic link or not a folder"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, so a link or mode left by one does not reach the next.
        // Only the level above ext is made here; prepare decides what ext is.
        const fs::path parent = dir.path() / ("case" + std::to_string(++n)) / "ext";
        fs::create_directories(parent.parent_path());
        c.prepare(parent, elsewhere);
        auto copy = kiln::core::place_private_copy(parent, "lib.so", kBytes);
        ASSERT_FALSE(copy);
        EXPECT_NE(copy.error().message.find(c.says), std::string::npos) << copy.error().message;
        // The links point here, so any entry would have been written through one of them.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

}  // namespace
