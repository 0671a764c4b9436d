#include "core/update_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/posix.h"

namespace kiln::core {

std::string update_file_prefix(std::string_view base) { return "." + std::string(base) + ".update-"; }

bool is_update_file_name(std::string_view name, std::string_view base) {
    const std::string prefix = update_file_prefix(base);
    if (base.empty() || name.size() != prefix.size() + kUpdateFileDigits || name.substr(0, prefix.size()) != prefix)
        return false;
    for (const char c : name.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::vector<std::string> remove_stale_update_files(const std::string& dir, std::string_view base,
                                                   std::chrono::seconds older_than) {
    std::vector<std::string> removed;
    Fd fd(open(dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!fd) return removed;
    DIR* d = fdopendir(fd.get());
    if (d == nullptr) return removed;
    (void)fd.release();  // the stream's now
    const auto now = std::chrono::system_clock::now();
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (!is_update_file_name(name, base)) continue;
        struct stat st {};
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (now - written <= older_than) continue;
        if (unlinkat(dirfd(d), name.c_str(), 0) == 0) removed.push_back(name);
    }
    closedir(d);
    return removed;
}

// ---- UpdateTempFile ----

UpdateTempFile::~UpdateTempFile() {
    if (!named_.empty() && !committed_) unlinkat(dir_fd_.get(), named_.c_str(), 0);
}

Status UpdateTempFile::create(const std::string& dir, const std::string& base) {
    base_ = base;
    dir_fd_.reset(open(dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!dir_fd_) return make_error(doing_ + ": cannot open the folder " + dir + ": " + errno_text(errno));
    fd_.reset(openat(dir_fd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd_ && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        for (int tries = 0; tries < 16 && !fd_; ++tries) {
            std::string name = random_name();
            fd_.reset(openat(dir_fd_.get(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (fd_) named_ = std::move(name);
            else if (errno != EEXIST) break;
        }
    }
    if (!fd_) {
        const int e = errno;
        if (e == EACCES || e == EPERM || e == EROFS) return make_error(doing_ + ": the folder " + dir + " is not writable");
        return make_error(doing_ + ": cannot create a file in " + dir + ": " + errno_text(e));
    }
    return {};
}

Status UpdateTempFile::commit(const std::string& name, const std::string& shown) {
    if (named_.empty()) {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
        for (int tries = 0; tries < 16 && named_.empty(); ++tries) {
            std::string candidate = random_name();
            if (linkat(AT_FDCWD, proc.c_str(), dir_fd_.get(), candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
                named_ = std::move(candidate);
            else if (errno != EEXIST)
                return make_error(doing_ + ": cannot name the new file: " + errno_text(errno));
        }
        if (named_.empty()) return make_error(doing_ + ": cannot name the new file");
    }
    if (renameat(dir_fd_.get(), named_.c_str(), dir_fd_.get(), name.c_str()) != 0)
        return make_error(doing_ + ": cannot replace " + shown + ": " + errno_text(errno));
    committed_ = true;
    fsync(dir_fd_.get());  // the rename itself durable; it has happened either way
    return {};
}

std::string UpdateTempFile::random_name() const {
    unsigned char bytes[kUpdateFileDigits / 2];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const auto seed = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(time(nullptr));
        std::memcpy(bytes, &seed, std::min(sizeof seed, sizeof bytes));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s = update_file_prefix(base_);
    for (const unsigned char b : bytes) {
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 0xF]);
    }
    return s;
}

// ---- copies ----

Result<std::string> copy_into_place(int source, const std::string& dir, const std::string& base,
                                    const std::string& name, mode_t mode, std::optional<std::string> expected,
                                    std::optional<std::pair<uid_t, gid_t>> owner, const std::string& doing) {
    if (sodium_init() < 0) return make_error(doing + ": the hash library could not start");
    UpdateTempFile tmp(doing);
    if (Status s = tmp.create(dir, base); !s) return s.error();
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    char buf[1 << 16];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(source, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(doing + ": cannot read it: " + errno_text(errno));
        if (n == 0) break;
        at += n;
        crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(buf), static_cast<std::size_t>(n));
        if (!write_all(tmp.fd(), std::string_view(buf, static_cast<std::size_t>(n))))
            return make_error(doing + ": cannot write the copy: " + errno_text(errno));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : digest) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0xF]);
    }
    if (expected && *expected != hex)
        return make_error(doing + ": its SHA-256 is " + hex + ", not the recorded " + *expected);
    if (owner && (owner->first != geteuid() || owner->second != getegid()))
        // Only where this process may; otherwise the copy stays this user's, like the new program.
        if (fchown(tmp.fd(), owner->first, owner->second) != 0) errno = 0;
    if (fchmod(tmp.fd(), mode & 0777) != 0)
        return make_error(doing + ": cannot set its permissions: " + errno_text(errno));
    if (fsync(tmp.fd()) != 0) return make_error(doing + ": cannot write it to disk: " + errno_text(errno));
    if (Status s = tmp.commit(name, (std::string(dir) + "/" + name)); !s) return s.error();
    return hex;
}

}  // namespace kiln::core
