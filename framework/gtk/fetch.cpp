// The update downloads run in a short-lived child process: the program itself,
// started again with kFetchHelperArg. Only that child loads libcurl and its TLS
// library, so the long-running shell never carries them (about 3 MiB).
//
// The child reads one request (JSON) from standard input until end of file,
// writes a successful answer's body to descriptor 3 and reports on standard
// output, a JSON object per line: {"progress":[received,total]} while the body
// arrives, then exactly one {"status":N} or {"error":"text"}.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gtk/fetch.h"

namespace kiln::gtk {

namespace {

constexpr long kConnectTimeoutMs = 10'000;
// A transfer slower than this for this long has stalled.
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSeconds = 60;
// What is read of an unsuccessful answer's body before giving up on it.
constexpr std::uint64_t kMaxDiscarded = 64u << 10;
constexpr int kMaxRedirects = 5;
constexpr std::size_t kMaxRequestSize = 1u << 20;
constexpr int kBodyFd = 3;
// Progress is reported at most once per this many bytes (and at the end).
constexpr std::uint64_t kProgressStep = 256u << 10;
// The child's own time-outs end it first; this is for a child that hangs.
constexpr std::uint64_t kHelperGraceMs = 30'000;
constexpr std::size_t kMaxReportLine = 64u << 10;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// libcurl, resolved at run time so that only this process maps it.
struct Curl {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLU* (*url)();
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
    CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
    void (*url_cleanup)(CURLU*);
    void (*free)(void*);
};

template <typename F>
bool resolve(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(lib, name));
    return out != nullptr;
}

std::optional<Curl> load_curl(std::string& error) {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* e = dlerror();
        error = std::string("the network library libcurl.so.4 could not be loaded: ") + (e != nullptr ? e : "");
        return std::nullopt;
    }
    Curl c{};
    const bool ok = resolve(lib, "curl_global_init", c.global_init) && resolve(lib, "curl_easy_init", c.easy_init) &&
                    resolve(lib, "curl_easy_setopt", c.easy_setopt) &&
                    resolve(lib, "curl_easy_perform", c.easy_perform) &&
                    resolve(lib, "curl_easy_getinfo", c.easy_getinfo) &&
                    resolve(lib, "curl_easy_cleanup", c.easy_cleanup) &&
                    resolve(lib, "curl_easy_strerror", c.easy_strerror) &&
                    resolve(lib, "curl_slist_append", c.slist_append) &&
                    resolve(lib, "curl_slist_free_all", c.slist_free_all) && resolve(lib, "curl_url", c.url) &&
                    resolve(lib, "curl_url_set", c.url_set) && resolve(lib, "curl_url_get", c.url_get) &&
                    resolve(lib, "curl_url_cleanup", c.url_cleanup) && resolve(lib, "curl_free", c.free);
    if (!ok) {
        error = "the network library libcurl.so.4 is too old";
        return std::nullopt;
    }
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        error = "the network library could not start";
        return std::nullopt;
    }
    return c;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void report(const nlohmann::json& line) {
    const std::string text = line.dump() + "\n";
    write_all(STDOUT_FILENO, text.data(), text.size());
}

struct Transfer {
    const Curl* curl = nullptr;
    CURL* easy = nullptr;
    const FetchRequest* request = nullptr;
    std::uint64_t received = 0;
    std::uint64_t reported = 0;
    std::int64_t length = -1;  // as the server announced it; -1 when it did not
    std::optional<long> status;
    bool too_big = false;
    std::optional<std::string> write_error;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t.status) {
        long code = 0;
        t.curl->easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        t.status = code;
    }
    const bool success = *t.status >= 200 && *t.status <= 299;
    t.received += n;
    if (!success) return t.received > kMaxDiscarded ? 0 : n;  // an error page is read and dropped
    if (t.received > t.request->max_size) {
        t.too_big = true;
        return 0;
    }
    if (!write_all(kBodyFd, data, n)) {
        t.write_error = "could not write " + t.request->what + ": " + std::strerror(errno);
        return 0;
    }
    curl_off_t length = -1;
    t.curl->easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.length = length;
    if (t.received - t.reported >= kProgressStep) {
        t.reported = t.received;
        report({{"progress", {t.received, t.length}}});
    }
    return n;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> url_parts(const Curl& c, const std::string& url) {
    CURLU* u = c.url();
    if (u == nullptr) return std::nullopt;
    std::optional<UrlParts> out;
    char* scheme = nullptr;
    char* host = nullptr;
    if (c.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        c.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && c.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
        out = UrlParts{scheme, host};
    c.free(scheme);
    c.free(host);
    c.url_cleanup(u);
    return out;
}

// GET over https, following at most kMaxRedirects redirects, each to https.
// Redirects are followed here rather than by curl so that every hop gets the
// certificate trust of its own host. Returns the final status or an error text.
nlohmann::json http_get(const Curl& c, const FetchRequest& request) {
    const auto fail = [](std::string text) { return nlohmann::json{{"error", std::move(text)}}; };
    std::string url = request.url;
    for (int hop = 0;; ++hop) {
        const auto parts = url_parts(c, url);
        if (!parts) return fail(request.what + " address is not a valid URL");
        if (parts->scheme != "https")
            return fail(hop == 0 ? request.what + " address is not an https address"
                                 : request.what + " request was redirected to a non-https address");

        CURL* easy = c.easy_init();
        if (easy == nullptr) return fail("could not start a network transfer");
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_slist* headers = c.slist_append(nullptr, ("Accept: " + request.accept).c_str());
        Transfer t;
        t.curl = &c;
        t.easy = easy;
        t.request = &request;
        c.easy_setopt(easy, CURLOPT_URL, url.c_str());
        c.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        c.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        c.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        c.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        c.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        c.easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
        c.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        c.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms));
        c.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
        c.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
        c.easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_size));
        c.easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        c.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        c.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        const auto& hosts = request.trust_hosts;
        if (!request.trust_pem.empty() && std::find(hosts.begin(), hosts.end(), parts->host) != hosts.end()) {
            // This host is trusted through its own certificate and nothing else.
            curl_blob blob{const_cast<char*>(request.trust_pem.data()), request.trust_pem.size(), CURL_BLOB_COPY};
            c.easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
            c.easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
            c.easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        }

        const CURLcode rc = c.easy_perform(easy);
        long status = 0;
        c.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        c.easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
        const std::string next = location != nullptr ? location : "";
        c.easy_cleanup(easy);
        c.slist_free_all(headers);

        if (t.too_big || rc == CURLE_FILESIZE_EXCEEDED)
            return fail(request.what + " is larger than " + request.max_size_text);
        if (t.write_error) return fail(*t.write_error);
        const bool success = status >= 200 && status <= 299;
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && status != 0 && !success)) {
            const std::string detail = errbuf[0] != '\0' ? errbuf : c.easy_strerror(rc);
            return fail("could not download " + request.what + ": " + detail);
        }
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            if (next.empty()) return fail(request.what + " request was redirected without a new address");
            if (hop >= kMaxRedirects) return fail(request.what + " request was redirected too many times");
            url = next;
            continue;
        }
        if (!success) return fail(request.what + " request failed with HTTP " + std::to_string(status));
        if (t.received != t.reported) report({{"progress", {t.received, t.length}}});
        return nlohmann::json{{"status", status}};
    }
}

}  // namespace

nlohmann::json FetchRequest::to_json() const {
    return {{"what", what},         {"accept", accept},         {"timeout_ms", timeout_ms},
            {"max_size", max_size}, {"max_size_text", max_size_text}, {"url", url},
            {"user_agent", user_agent}, {"trust_pem", trust_pem}, {"trust_hosts", trust_hosts}};
}

std::optional<FetchRequest> FetchRequest::from_json(const nlohmann::json& j) {
    FetchRequest r;
    // get<uint64_t> would take -1 as a huge number.
    if (!j.is_object() || !j.contains("timeout_ms") || !j["timeout_ms"].is_number_unsigned() ||
        !j.contains("max_size") || !j["max_size"].is_number_unsigned())
        return std::nullopt;
    try {
        r.what = j.at("what").get<std::string>();
        r.accept = j.at("accept").get<std::string>();
        r.timeout_ms = j.at("timeout_ms").get<std::uint64_t>();
        r.max_size = j.at("max_size").get<std::uint64_t>();
        r.max_size_text = j.at("max_size_text").get<std::string>();
        r.url = j.at("url").get<std::string>();
        r.user_agent = j.at("user_agent").get<std::string>();
        r.trust_pem = j.at("trust_pem").get<std::string>();
        r.trust_hosts = j.at("trust_hosts").get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return r;
}

Result<long> fetch(const std::string& program, const FetchRequest& request, int body_fd,
                   const UpdateProgress* progress, FetchPriority priority) {
    const std::string failed = "could not download " + request.what + ": ";
    const auto sys_error = [&](const char* doing, int e) {
        return make_error(failed + doing + ": " + std::strerror(e));
    };
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return sys_error("cannot start the download helper", errno);
    Fd ours(pair[0]);
    Fd theirs(pair[1]);
    // Above the descriptors the child gets, so no dup2 lands on itself.
    Fd child_io(fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10));
    Fd child_body(fcntl(body_fd, F_DUPFD_CLOEXEC, 10));
    if (child_io.get() < 0 || child_body.get() < 0) return sys_error("cannot start the download helper", errno);
    theirs.reset();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_io.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_io.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_body.get(), 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string argv0 = program;
    std::string arg = kFetchHelperArg;
    char* argv[] = {argv0.data(), arg.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    if (rc == 0 && priority == FetchPriority::Background) {
        // Only on otherwise idle CPU time: loading the program and the TLS
        // handshake must not slow the page the user is waiting for. Set from
        // here because the spawn attributes take no idle class; where the
        // system refuses it, the check runs as it is.
        const sched_param param{};
        sched_setscheduler(pid, SCHED_IDLE, &param);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    child_io.reset();
    child_body.reset();
    if (rc != 0) return sys_error("cannot start the download helper", rc);

    std::optional<std::string> outcome_error;
    std::optional<long> status;
    const std::string text = request.to_json().dump();
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(ours.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // the child has gone; its exit says why
        sent += static_cast<std::size_t>(n);
    }
    shutdown(ours.get(), SHUT_WR);

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(request.timeout_ms + kHelperGraceMs);
    std::string pending;
    bool timed_out = false;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{ours.get(), POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = read(ours.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const auto line = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
            pending.erase(0, nl + 1);
            if (!line.is_object()) continue;
            if (const auto it = line.find("progress"); it != line.end() && it->is_array() && it->size() == 2 &&
                                                       (*it)[0].is_number_unsigned() && (*it)[1].is_number()) {
                const auto total = (*it)[1].get<std::int64_t>();
                if (progress != nullptr && *progress)
                    (*progress)((*it)[0].get<std::uint64_t>(),
                                total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total))
                                           : std::nullopt);
            } else if (const auto e = line.find("error"); e != line.end() && e->is_string()) {
                outcome_error = e->get<std::string>();
            } else if (const auto st = line.find("status"); st != line.end() && st->is_number_integer()) {
                status = st->get<long>();
            }
        }
        if (pending.size() > kMaxReportLine) break;
    }
    if (timed_out || (!status && !outcome_error)) kill(pid, SIGKILL);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (outcome_error) return make_error(*outcome_error);
    if (status) return *status;
    if (timed_out) return make_error(failed + "the download did not finish in time");
    if (WIFSIGNALED(wstatus) && WTERMSIG(wstatus) != SIGKILL)
        return make_error(failed + "the download helper ended with signal " + std::to_string(WTERMSIG(wstatus)));
    return make_error(failed + "the download helper ended without an answer");
}

int run_fetch_helper() {
    // Ends with the program that started it, whatever happens to that one.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 1;

    std::string input;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        input.append(buf, static_cast<std::size_t>(n));
        if (input.size() > kMaxRequestSize) break;
    }
    const auto parsed = nlohmann::json::parse(input, nullptr, false);
    const auto request = parsed.is_discarded() || input.size() > kMaxRequestSize ? std::nullopt
                                                                                  : FetchRequest::from_json(parsed);
    if (!request) {
        report({{"error", "the download helper was given an unreadable request"}});
        return 2;
    }
    std::string error;
    const auto curl = load_curl(error);
    if (!curl) {
        report({{"error", "could not download " + request->what + ": " + error}});
        return 1;
    }
    report(http_get(*curl, *request));
    return 0;
}

}  // namespace kiln::gtk
