#pragma once
// A file the program carries inside itself, written out once for another
// process to load: into a folder of this user's alone, under a folder named
// after the hash of its bytes, so that a program of another version keeps
// its own copy and never finds this one half written.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "kiln/result.h"

namespace kiln::core {

struct PrivateCopy {
    std::filesystem::path folder;  // holds the file and nothing else
    std::filesystem::path file;
};

// Puts `bytes` at <parent>/<hash>/<file_name> and returns where. `parent`
// and the folders below it are made 0700 when missing; each must be a
// folder (not a link) owned by this user that no one else may write to, on
// a file system that allows running code. A copy already in place is kept
// when its bytes are right, and replaced in one step when they are not.
Result<PrivateCopy> place_private_copy(const std::filesystem::path& parent, const std::string& file_name,
                                       std::span<const std::uint8_t> bytes);

// Removes the copies under `parent` other than `keep` (hash-named folders
// only). For a program that knows no other instance of itself is running.
void remove_other_copies(const std::filesystem::path& parent, const PrivateCopy& keep);

}  // namespace kiln::core
