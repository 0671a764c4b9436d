// The updater service on Linux: the manifest and the package over https with
// libcurl; the package is the new executable, verified, then renamed over the
// running one in one step.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/minisign.h"
#include "core/semver.h"
#include "core/update_manifest.h"
#include "gtk/internal.h"

namespace kiln::gtk {

namespace {

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kManifestTimeoutMs = 30'000;
constexpr long kPackageTimeoutMs = 15 * 60'000;
// A package transfer slower than this for this long has stalled.
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSeconds = 60;
constexpr std::uint64_t kMaxPackageSize = 256u << 20;
// What is read of an unsuccessful answer's body before giving up on it.
constexpr std::uint64_t kMaxDiscarded = 64u << 10;
constexpr int kMaxRedirects = 5;

struct Settings {
    std::vector<std::string> endpoints;
    core::MinisignKey key;
    core::SemVer running;
    std::optional<TlsTrust> trust;
    std::string user_agent;
    std::string exe_path;
};

struct Request {
    std::string what;  // "the update manifest": the subject of error texts
    const char* accept;
    long timeout_ms;
    std::uint64_t max_size;
    std::string max_size_text;
};

// Takes the body of a successful answer; returns an error text to stop.
using Sink = std::function<std::optional<std::string>(const char* data, std::size_t size)>;

struct Transfer {
    CURL* easy = nullptr;
    const Request* request = nullptr;
    const Sink* sink = nullptr;
    const UpdateProgress* progress = nullptr;
    std::uint64_t received = 0;
    std::optional<long> status;
    bool too_big = false;
    std::optional<std::string> sink_error;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t.status) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        t.status = code;
    }
    const bool success = *t.status >= 200 && *t.status <= 299;
    t.received += n;
    if (!success) return t.received > kMaxDiscarded ? 0 : n;  // an error page is read and dropped
    if (t.received > t.request->max_size) {
        t.too_big = true;
        return 0;
    }
    if (auto e = (*t.sink)(data, n)) {
        t.sink_error = std::move(e);
        return 0;
    }
    if (t.progress != nullptr && *t.progress) {
        curl_off_t length = -1;
        curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        (*t.progress)(t.received, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                              : std::nullopt);
    }
    return n;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> url_parts(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<UrlParts> out;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
        out = UrlParts{scheme, host};
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return out;
}

// GET over https, following at most kMaxRedirects redirects, each to https.
// Redirects are followed here rather than by curl so that every hop gets the
// certificate trust of its own host. Returns the final status; the body of a
// successful answer went to the sink.
Result<long> http_get(const Settings& settings, const Request& request, std::string url, const Sink& sink,
                      const UpdateProgress* progress) {
    for (int hop = 0;; ++hop) {
        const auto parts = url_parts(url);
        if (!parts) return make_error(request.what + " address is not a valid URL");
        if (parts->scheme != "https")
            return make_error(hop == 0 ? request.what + " address is not an https address"
                                       : request.what + " request was redirected to a non-https address");

        CURL* easy = curl_easy_init();
        if (easy == nullptr) return make_error("could not start a network transfer");
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_slist* headers = curl_slist_append(nullptr, (std::string("Accept: ") + request.accept).c_str());
        Transfer t;
        t.easy = easy;
        t.request = &request;
        t.sink = &sink;
        t.progress = progress;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.timeout_ms);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_size));
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        const auto& trust = settings.trust;
        if (trust && std::find(trust->hosts.begin(), trust->hosts.end(), parts->host) != trust->hosts.end()) {
            // This host is trusted through its own certificate and nothing else.
            curl_blob blob{const_cast<char*>(trust->ca_pem.data()), trust->ca_pem.size(), CURL_BLOB_COPY};
            curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
            curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
            curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        }

        const CURLcode rc = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
        const std::string next = location != nullptr ? location : "";
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);

        if (t.too_big || rc == CURLE_FILESIZE_EXCEEDED)
            return make_error(request.what + " is larger than " + request.max_size_text);
        if (t.sink_error) return make_error(*t.sink_error);
        const bool success = status >= 200 && status <= 299;
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && status != 0 && !success)) {
            const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
            return make_error("could not download " + request.what + ": " + detail);
        }
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            if (next.empty())
                return make_error(request.what + " request was redirected without a new address");
            if (hop >= kMaxRedirects) return make_error(request.what + " request was redirected too many times");
            url = next;
            continue;
        }
        if (!success) return make_error(request.what + " request failed with HTTP " + std::to_string(status));
        return status;
    }
}

std::string errno_text(int e) { return std::strerror(e); }

// The new executable while it is being downloaded and checked: an unnamed file
// in the running executable's folder (so a crash leaves nothing behind), or a
// hidden named one where the file system cannot make unnamed files. Removed
// unless committed.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) close(fd_);
        if (!named_.empty() && !committed_) unlinkat(dir_fd_, named_.c_str(), 0);
        if (dir_fd_ >= 0) close(dir_fd_);
    }

    Status create(const std::string& dir, const std::string& base) {
        base_ = base;
        dir_fd_ = open(dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        if (dir_fd_ < 0) return make_error("cannot install the update: cannot open the folder " + dir + ": " +
                                           errno_text(errno));
        fd_ = openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            for (int tries = 0; tries < 16 && fd_ < 0; ++tries) {
                std::string name = random_name();
                fd_ = openat(dir_fd_, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
                if (fd_ >= 0) named_ = std::move(name);
                else if (errno != EEXIST) break;
            }
        }
        if (fd_ < 0) {
            const int e = errno;
            if (e == EACCES || e == EPERM || e == EROFS)
                return make_error("cannot install the update: the folder " + dir + " is not writable");
            return make_error("cannot install the update: cannot create a file in " + dir + ": " + errno_text(e));
        }
        return {};
    }

    int fd() const { return fd_; }

    // Gives the file its place in one step: rename over the target name.
    Status commit(const std::string& exe_path) {
        if (named_.empty()) {
            const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
            for (int tries = 0; tries < 16 && named_.empty(); ++tries) {
                std::string name = random_name();
                if (linkat(AT_FDCWD, proc.c_str(), dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                    named_ = std::move(name);
                else if (errno != EEXIST)
                    return make_error("cannot install the update: cannot name the new file: " + errno_text(errno));
            }
            if (named_.empty()) return make_error("cannot install the update: cannot name the new file");
        }
        if (renameat(dir_fd_, named_.c_str(), dir_fd_, base_.c_str()) != 0)
            return make_error("cannot install the update: cannot replace " + exe_path + ": " + errno_text(errno));
        committed_ = true;
        fsync(dir_fd_);  // the rename itself durable; it has happened either way
        return {};
    }

private:
    std::string random_name() const {
        unsigned char bytes[6];
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
            const auto seed = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(time(nullptr));
            std::memcpy(bytes, &seed, std::min(sizeof seed, sizeof bytes));
        }
        static constexpr char kHex[] = "0123456789abcdef";
        std::string s = "." + base_ + ".update-";
        for (const unsigned char b : bytes) {
            s.push_back(kHex[b >> 4]);
            s.push_back(kHex[b & 0xF]);
        }
        return s;
    }

    int dir_fd_ = -1;
    int fd_ = -1;
    std::string base_;
    std::string named_;
    bool committed_ = false;
};

std::optional<std::string> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return "could not write the update package: " + errno_text(errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// The file's bytes, read-only, for as long as the object lives.
class Mapping {
public:
    explicit Mapping(int fd) {
        struct stat st {};
        if (fstat(fd, &st) != 0) return;
        size_ = static_cast<std::size_t>(st.st_size);
        ok_ = true;
        if (size_ == 0) return;
        void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            ok_ = false;
            return;
        }
        data_ = static_cast<const std::uint8_t*>(p);
    }
    ~Mapping() {
        if (data_ != nullptr) munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    bool ok() const { return ok_; }
    std::span<const std::uint8_t> bytes() const { return {data_, data_ != nullptr ? size_ : 0}; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};

class CurlUpdater final : public Updater {
public:
    explicit CurlUpdater(Settings settings) : s_(std::move(settings)) {}

    Result<std::optional<UpdateInfo>> check() override {
        const Request request{"the update manifest", "application/json", kManifestTimeoutMs, core::kMaxManifestSize,
                              "1 MiB"};
        Error last = make_error("no update endpoint is configured");
        for (const auto& endpoint : s_.endpoints) {
            std::string body;
            const Sink sink = [&body](const char* data, std::size_t n) -> std::optional<std::string> {
                body.append(data, n);
                return std::nullopt;
            };
            auto status = http_get(s_, request, endpoint, sink, nullptr);
            if (!status) {
                last = status.error();
                continue;
            }
            if (*status == 204) return std::optional<UpdateInfo>();
            return core::judge_manifest(body, core::update_platform(), s_.running);
        }
        return last;
    }

    Status download_and_install(const UpdateInfo& update, UpdateProgress progress) override {
        const auto offered = core::parse_semver(update.version);
        if (!offered) return make_error("the offered update version is not a semantic version");
        if (core::compare(*offered, s_.running) <= 0)
            return make_error("the update version " + offered->to_string() + " is not newer than the running " +
                              s_.running.to_string());
        if (s_.exe_path.empty()) return make_error("cannot install the update: the running program's file is unknown");
        struct stat exe_st {};
        if (stat(s_.exe_path.c_str(), &exe_st) != 0 || !S_ISREG(exe_st.st_mode))
            return make_error("cannot install the update: the running program's file " + s_.exe_path + " is gone");
        const std::filesystem::path exe(s_.exe_path);
        const std::string dir = exe.parent_path().string();

        // The folder is tried before the download, so a program that cannot be
        // replaced fails at once rather than after a long transfer.
        TempFile tmp;
        if (Status st = tmp.create(dir, exe.filename().string()); !st) return st;

        const Request request{"the update package", "application/octet-stream", kPackageTimeoutMs, kMaxPackageSize,
                              "256 MiB"};
        const int fd = tmp.fd();
        const Sink sink = [fd](const char* data, std::size_t n) { return write_all(fd, data, n); };
        auto status = http_get(s_, request, update.url, sink, &progress);
        if (!status) return status.error();

        // Verified before anything else reads or moves it.
        {
            Mapping map(fd);
            if (!map.ok()) return make_error("could not read the downloaded update package: " + errno_text(errno));
            if (Status st = core::accept_package(map.bytes(), s_.key, update.signature, update.version, s_.running);
                !st)
                return st;
        }
        // Executable for whoever could run the program it replaces; never set-id.
        const mode_t mode = (exe_st.st_mode & 0777) | S_IRUSR | S_IXUSR;
        if (fchmod(fd, mode) != 0)
            return make_error("cannot install the update: cannot make it executable: " + errno_text(errno));
        if (fsync(fd) != 0)
            return make_error("cannot install the update: cannot write it to disk: " + errno_text(errno));
        return tmp.commit(s_.exe_path);
    }

private:
    Settings s_;
};

class CurlUpdaterService final : public Service, public UpdaterService {
public:
    Status start(AppImpl& app) override {
        // Before any other thread exists.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        settings_.endpoints = app.config_.updater.endpoints;
        settings_.trust = app.config_.tls_trust;
        settings_.user_agent = app.config_.identity.package_name + "/" + app.config_.identity.version;
        settings_.exe_path = app.exe_path_;
        pubkey_ = app.config_.updater.pubkey;
        version_ = app.config_.identity.version;
        app.updater_ = this;
        return {};
    }

    Result<std::unique_ptr<Updater>> updater() override {
        if (settings_.endpoints.empty()) return make_error("no update endpoint is configured");
        auto key = core::parse_minisign_public_key(pubkey_);
        if (!key) return key.error();
        auto running = core::parse_semver(version_);
        if (!running) return make_error("the running version " + version_ + " is not a semantic version");
        Settings s = settings_;
        s.key = *key;
        s.running = std::move(*running);
        return std::unique_ptr<Updater>(std::make_unique<CurlUpdater>(std::move(s)));
    }

private:
    Settings settings_;
    std::string pubkey_;
    std::string version_;
};

}  // namespace

std::unique_ptr<Service> make_updater_service() { return std::make_unique<CurlUpdaterService>(); }

}  // namespace kiln::gtk
