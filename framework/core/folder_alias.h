#pragma once
// A path of valid UTF-8 that leads into a folder whose own path is not: a
// link in a fresh private folder of this user's. For a writer that takes
// only UTF-8 paths (the web view's downloads), while a folder's name on
// Linux is any bytes. What is written through it lands in the folder
// itself: renames stay there, and no data is copied.
#include <filesystem>
#include <string_view>
#include <vector>

#include "kiln/result.h"

namespace kiln::core {

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

class FolderAlias {
public:
    // A link to `folder` in a new folder (0700, unique) under the first of
    // `bases` that serves: created 0700 when missing, a folder (not a link)
    // of this user's that no one else may write to, whose path is UTF-8.
    static Result<FolderAlias> make(const std::filesystem::path& folder,
                                    const std::vector<std::filesystem::path>& bases);

    FolderAlias(FolderAlias&& other) noexcept;
    FolderAlias& operator=(FolderAlias&& other) noexcept;
    FolderAlias(const FolderAlias&) = delete;
    FolderAlias& operator=(const FolderAlias&) = delete;
    // Removes the link and its folder; never what the link leads to.
    ~FolderAlias();

    // The link: link() / name is `folder` / name.
    const std::filesystem::path& link() const { return link_; }

private:
    FolderAlias(std::filesystem::path holder, std::filesystem::path link)
        : holder_(std::move(holder)), link_(std::move(link)) {}
    void remove();

    std::filesystem::path holder_;
    std::filesystem::path link_;
};

// Removes the aliases that a program which ended without removing them left
// under `base`: the links and their folders, nothing else. For a program
// that knows no other instance of itself is running.
void remove_folder_aliases(const std::filesystem::path& base);

}  // namespace kiln::core
