#pragma once
// Per-user folders after the XDG base directory rules.
#include <filesystem>
#include <optional>
#include <system_error>

namespace kiln::core {

std::filesystem::path home_dir();
std::filesystem::path data_home();    // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path config_home();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path cache_home();   // $XDG_CACHE_HOME or ~/.cache
std::optional<std::filesystem::path> runtime_dir();  // $XDG_RUNTIME_DIR when set and absolute

// Creates the folder and any missing parents, each new one readable by this
// user only (0700). Folders that already exist are left as they are.
std::error_code create_private_directories(const std::filesystem::path& dir);

}  // namespace kiln::core
