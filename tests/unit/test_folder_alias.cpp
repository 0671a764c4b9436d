// A UTF-8 way into a folder whose name is any bytes, for a writer that takes
// only UTF-8 paths: what goes through it lands in the folder itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/folder_alias.h"
#include "test_support.h"

namespace fs = std::filesystem;
using kiln::core::FolderAlias;
using kiln::core::valid_utf8;

namespace {

void write(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FolderAlias, Utf8Check) {
    for (const char* ok : {"", "/home/u/Downloads", "/tmp/r\xC3\xA9sum\xC3\xA9", "\xF0\x9F\x93\x9D"})
        EXPECT_TRUE(valid_utf8(ok)) << ok;
    for (const char* bad : {"dir\xFF", "T\xE9l\xE9" "chargements", "\xC3", "\xED\xA0\x80", "\xC0\xAF"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
}

TEST(FolderAlias, WritesAndRenamesThroughItLandInTheFolder) {
    test_support::TempDir tmp;
    const fs::path folder = tmp.path() / "dir\xFF";
    fs::create_directory(folder);
    write(folder / "report.txt", "the user's own file");
    const fs::path base = tmp.path() / "aliases";
    {
        auto alias = FolderAlias::make(folder, {tmp.path() / "not utf-8 \xFE", base});
        ASSERT_TRUE(alias) << alias.error().message;
        EXPECT_TRUE(valid_utf8(alias->link().native()));
        EXPECT_EQ(alias->link().parent_path().parent_path(), base);
        struct stat st {};
        ASSERT_EQ(::stat(base.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        // A temporary file, then a rename over the file there, all by the link.
        write(alias->link() / ".report.txt.part", "the whole download");
        ASSERT_EQ(std::rename((alias->link() / ".report.txt.part").c_str(), (alias->link() / "report.txt").c_str()), 0);
        EXPECT_EQ(names(folder), std::vector<std::string>{"report.txt"});
        EXPECT_EQ(read(folder / "report.txt"), "the whole download");
    }
    // Gone with the alias: its link and folder, never the folder it led to.
    EXPECT_TRUE(names(base).empty());
    EXPECT_EQ(read(folder / "report.txt"), "the whole download");
}

TEST(FolderAlias, OnlyAPrivateFolderOfOursHoldsTheLink) {
    test_support::TempDir tmp;
    const fs::path folder = tmp.path() / "dir\xFF";
    fs::create_directory(folder);
    const fs::path shared = tmp.path() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    const fs::path linked = tmp.path() / "linked";
    fs::create_directory_symlink(tmp.path(), linked);
    const fs::path file = tmp.path() / "file";
    write(file, "");

    auto refused = FolderAlias::make(folder, {shared, linked, file, tmp.path() / "bad\xFE"});
    ASSERT_FALSE(refused);
    for (const char* why : {"may be written by other users", "is not a folder", "is not a UTF-8 path"})
        EXPECT_NE(refused.error().message.find(why), std::string::npos) << refused.error().message;
    EXPECT_TRUE(names(shared).empty());
    EXPECT_FALSE(FolderAlias::make("relative/dir", {tmp.path() / "ok"}));
}

TEST(FolderAlias, LeftoversAreSweptWithoutTouchingWhatTheyLeadTo) {
    test_support::TempDir tmp;
    const fs::path folder = tmp.path() / "dir\xFF";
    fs::create_directory(folder);
    write(folder / "kept.txt", "kept");
    const fs::path base = tmp.path() / "aliases";
    {
        auto left = FolderAlias::make(folder, {base});
        ASSERT_TRUE(left);
        // As a program leaves it that ended before it removed its alias:
        // moved away from under the alias, which then finds nothing to remove.
        fs::rename(left->link().parent_path(), base / "alias-gone00");
        write(base / "unrelated.txt", "not an alias");
    }
    ASSERT_EQ(names(base), (std::vector<std::string>{"alias-gone00", "unrelated.txt"}));
    kiln::core::remove_folder_aliases(base);
    EXPECT_EQ(names(base), std::vector<std::string>{"unrelated.txt"});
    EXPECT_EQ(names(folder), std::vector<std::string>{"kept.txt"});
}

}  // namespace
