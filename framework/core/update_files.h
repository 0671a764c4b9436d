#pragma once
// The files the updater writes beside the program: the new program while it
// is checked, the kept copy of the running version, a restored one. Each is
// written as an unnamed file in the program's folder (or, where the file
// system cannot make those, ".<program file>.update-" and twelve lower-case
// hex digits), then renamed onto its name in one step.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/posix.h"
#include "kiln/result.h"

namespace kiln::core {

inline constexpr std::size_t kUpdateFileDigits = 12;

// ".<base>.update-"
std::string update_file_prefix(std::string_view base);

bool is_update_file_name(std::string_view name, std::string_view base);

// Removes from dir the update files of the program `base` that an install
// cut short left behind: regular files only (a symbolic link is never
// followed nor removed), owned by this user, last written more than
// `older_than` ago. Anything else stays. Gives the names removed.
std::vector<std::string> remove_stale_update_files(const std::string& dir, std::string_view base,
                                                   std::chrono::seconds older_than);

// A file being written in a folder, removed unless committed. Error texts
// begin with `doing` ("cannot install the update").
class UpdateTempFile {
public:
    explicit UpdateTempFile(std::string doing) : doing_(std::move(doing)) {}
    UpdateTempFile(const UpdateTempFile&) = delete;
    UpdateTempFile& operator=(const UpdateTempFile&) = delete;
    ~UpdateTempFile();

    // In dir, for the program file `base` (which names the fallback files).
    Status create(const std::string& dir, const std::string& base);
    int fd() const { return fd_.get(); }
    // Renames the file onto `name` in the folder, replacing what is there,
    // and syncs the folder. `shown` names the target in errors.
    Status commit(const std::string& name, const std::string& shown);

private:
    std::string random_name() const;

    std::string doing_;
    Fd dir_fd_;
    Fd fd_;
    std::string base_;
    std::string named_;
    bool committed_ = false;
};

// Copies all of `source` (from its start) into a new file `name` in `dir`
// with the permission bits `mode`, on the disk, then in place in one step.
// Gives the SHA-256 (lower-case hex) of exactly the bytes written; with
// `expected`, bytes that do not match it are never put in place. With
// `owner`, the copy gets that owner and group where this process may give
// them. Error texts begin with `doing`.
Result<std::string> copy_into_place(int source, const std::string& dir, const std::string& base,
                                    const std::string& name, mode_t mode, std::optional<std::string> expected,
                                    std::optional<std::pair<uid_t, gid_t>> owner, const std::string& doing);

}  // namespace kiln::core
