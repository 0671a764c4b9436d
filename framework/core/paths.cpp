#include "core/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kiln::core {

namespace {

// Relative values are invalid under the XDG rules and would depend on the
// working directory, so they are ignored like unset ones.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path xdg_dir(const char* name, const char* fallback_under_home) {
    if (auto dir = absolute_env(name)) return *dir;
    return home_dir() / fallback_under_home;
}

}  // namespace

std::filesystem::path home_dir() {
    if (auto home = absolute_env("HOME")) return *home;

    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') return found->pw_dir;
    // No usable home at all: a fixed root keeps later paths absolute, and
    // writing under it fails with a clear permission error instead of
    // scattering files into the working directory.
    return "/";
}

std::filesystem::path data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path cache_home() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }
std::optional<std::filesystem::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

std::error_code create_private_directories(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::make_error_code(std::errc::not_a_directory);
    }
    if (errno != ENOENT) return {errno, std::generic_category()};

    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto ec = create_private_directories(parent)) return ec;
    }
    // Another process may create it at the same moment; that is fine.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    return {};
}

}  // namespace kiln::core
