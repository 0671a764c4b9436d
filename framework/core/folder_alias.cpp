#include "core/folder_alias.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/paths.h"
#include "core/posix.h"
#include "kiln/utf8.h"

namespace kiln::core {

namespace {

constexpr const char* kLinkName = "folder";
constexpr const char* kHolderPrefix = "alias-";

Status usable_base(const std::filesystem::path& base) {
    if (!valid_utf8(base.native())) return make_error(base.string() + " is not a UTF-8 path");
    if (auto ec = create_private_directories(base)) return make_error("cannot create " + base.string() + ": " + ec.message());
    struct stat st {};
    if (::lstat(base.c_str(), &st) != 0) return make_error("cannot inspect " + base.string() + ": " + errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return make_error(base.string() + " is not a folder");
    if (st.st_uid != ::geteuid()) return make_error(base.string() + " is owned by another user");
    if ((st.st_mode & 022) != 0) return make_error(base.string() + " may be written by other users");
    return {};
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const utf8::Sequence seq = utf8::decode(bytes, i);
        if (!seq.code_point) return false;
        i += seq.length;
    }
    return true;
}

Result<FolderAlias> FolderAlias::make(const std::filesystem::path& folder,
                                      const std::vector<std::filesystem::path>& bases) {
    if (!folder.is_absolute()) return make_error("the folder " + folder.string() + " is not an absolute path");
    std::string why;
    for (const auto& base : bases) {
        Status usable = usable_base(base);
        if (!usable) {
            why += (why.empty() ? "" : "; ") + usable.error().message;
            continue;
        }
        std::string holder = (base / (std::string(kHolderPrefix) + "XXXXXX")).string();
        if (::mkdtemp(holder.data()) == nullptr) {
            why += (why.empty() ? "" : "; ") + ("cannot create a folder in " + base.string() + ": " + errno_text(errno));
            continue;
        }
        std::filesystem::path link = std::filesystem::path(holder) / kLinkName;
        if (::symlink(folder.c_str(), link.c_str()) != 0) {
            why += (why.empty() ? "" : "; ") + ("cannot link to the folder: " + errno_text(errno));
            ::rmdir(holder.c_str());
            continue;
        }
        return FolderAlias(std::filesystem::path(holder), std::move(link));
    }
    return make_error(why.empty() ? "no folder to hold the link" : why);
}

FolderAlias::FolderAlias(FolderAlias&& other) noexcept
    : holder_(std::exchange(other.holder_, {})), link_(std::exchange(other.link_, {})) {}

FolderAlias& FolderAlias::operator=(FolderAlias&& other) noexcept {
    if (this != &other) {
        remove();
        holder_ = std::exchange(other.holder_, {});
        link_ = std::exchange(other.link_, {});
    }
    return *this;
}

FolderAlias::~FolderAlias() { remove(); }

void FolderAlias::remove() {
    if (holder_.empty()) return;
    // unlink(2) on the link itself: what it leads to stays as it is.
    ::unlink(link_.c_str());
    ::rmdir(holder_.c_str());
    holder_.clear();
    link_.clear();
}

void remove_folder_aliases(const std::filesystem::path& base) {
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) return;
    const std::string prefix = kHolderPrefix;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::filesystem::path holder = base / name;
        struct stat st {};
        if (::lstat(holder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const std::filesystem::path link = holder / kLinkName;
        if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link.c_str());
        ::rmdir(holder.c_str());  // only when nothing else is in it
    }
    ::closedir(dir);
}

}  // namespace kiln::core
