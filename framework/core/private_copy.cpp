#include "core/private_copy.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/paths.h"
#include "core/posix.h"

namespace kiln::core {

namespace {

constexpr std::size_t kHashBytes = 16;

std::string hex_hash(std::span<const std::uint8_t> bytes) {
    // Picks the fastest implementation; the hash is the same without it.
    [[maybe_unused]] const int ready = sodium_init();
    unsigned char digest[kHashBytes];
    crypto_generichash(digest, sizeof digest, bytes.data(), bytes.size(), nullptr, 0);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : digest) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

bool is_hash_name(const std::string& name) {
    if (name.size() != kHashBytes * 2) return false;
    for (const char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Every folder on the way down is the system's or ours, and no one else may
// rename what is in it (a shared folder like /tmp must be sticky).
Status check_ancestors(const std::filesystem::path& canonical) {
    std::filesystem::path prefix;
    for (const auto& part : canonical) {
        prefix /= part;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) return make_error("cannot inspect " + prefix.string() + ": " + errno_text(errno));
        if (!S_ISDIR(st.st_mode)) return make_error(prefix.string() + " is not a folder");
        if (st.st_uid != 0 && st.st_uid != ::geteuid()) return make_error(prefix.string() + " is owned by another user");
        if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
            return make_error(prefix.string() + " may be changed by other users (mode " + mode_text(st.st_mode) + ")");
    }
    return {};
}

// A folder of ours that only we may write to.
Status check_own(int fd, const std::string& shown, bool regular_file = false) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return make_error("cannot inspect " + shown + ": " + errno_text(errno));
    if (regular_file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
        return make_error(shown + (regular_file ? " is not a plain file" : " is not a folder"));
    if (st.st_uid != ::geteuid()) return make_error(shown + " is owned by another user");
    if ((st.st_mode & 022) != 0)
        return make_error(shown + " may be written by other users (mode " + mode_text(st.st_mode) + ")");
    return {};
}

Result<Fd> open_own_folder(int at, const std::string& name, const std::string& shown) {
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST)
        return make_error("cannot create " + shown + ": " + errno_text(errno));
    Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) return make_error(shown + " is a symbolic link or not a folder");
        return make_error("cannot open " + shown + ": " + errno_text(errno));
    }
    if (Status s = check_own(fd.get(), shown); !s) return s.error();
    return fd;
}

bool same_bytes(int fd, std::span<const std::uint8_t> bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != bytes.size()) return false;
    std::vector<std::uint8_t> buf(64 * 1024);
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), bytes.size() - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (std::memcmp(buf.data(), bytes.data() + at, static_cast<std::size_t>(n)) != 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Result<PrivateCopy> place_private_copy(const std::filesystem::path& parent, const std::string& file_name,
                                       std::span<const std::uint8_t> bytes) {
    if (file_name.empty() || file_name.find('/') != std::string::npos || file_name[0] == '.')
        return make_error("invalid file name \"" + file_name + "\"");
    if (auto ec = create_private_directories(parent)) return make_error("cannot create " + parent.string() + ": " + ec.message());
    struct stat link {};
    if (::lstat(parent.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return make_error(parent.string() + " is a symbolic link");
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(parent, ec);
    if (ec) return make_error("cannot resolve " + parent.string() + ": " + ec.message());
    if (Status s = check_ancestors(real); !s) return s.error();

    Fd top(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return make_error("cannot open " + real.string() + ": " + errno_text(errno));
    if (Status s = check_own(top.get(), real.string()); !s) return s.error();
    struct statvfs vfs {};
    if (::fstatvfs(top.get(), &vfs) == 0 && (vfs.f_flag & ST_NOEXEC) != 0)
        return make_error(real.string() + " is on a file system that does not allow running code (noexec)");

    const std::string hash = hex_hash(bytes);
    const PrivateCopy copy{real / hash, real / hash / file_name};
    auto folder = open_own_folder(top.get(), hash, copy.folder.string());
    if (!folder) return folder.error();

    if (Fd existing(::openat(folder->get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); existing) {
        if (check_own(existing.get(), copy.file.string(), true) && same_bytes(existing.get(), bytes)) return copy;
    }

    // Written aside and renamed into place: whoever loads the file sees all of it or none.
    const std::string temp = "." + file_name + "." + std::to_string(::getpid()) + ".tmp";
    ::unlinkat(folder->get(), temp.c_str(), 0);
    Fd out(::openat(folder->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500));
    if (!out) return make_error("cannot write " + copy.file.string() + ": " + errno_text(errno));
    const bool written =
        write_all(out.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const int write_error = errno;
    out.reset();
    if (!written || ::renameat(folder->get(), temp.c_str(), folder->get(), file_name.c_str()) != 0) {
        const int err = written ? errno : write_error;
        ::unlinkat(folder->get(), temp.c_str(), 0);
        return make_error("cannot write " + copy.file.string() + ": " + errno_text(err));
    }
    return copy;
}

void remove_other_copies(const std::filesystem::path& parent, const PrivateCopy& keep) {
    std::error_code ec;
    const std::string mine = keep.folder.filename().string();
    for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == mine || !is_hash_name(name)) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

}  // namespace kiln::core
