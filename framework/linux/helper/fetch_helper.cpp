// The updater's download helper: one https GET, run by the shell in a process
// of its own (see linux/fetch.h), so that only this short-lived process loads
// libcurl and its TLS library.
//
// Reads one request (JSON) from standard input until end of file, writes a
// successful answer's body to descriptor 3 and reports on standard output, a
// JSON object per line: {"progress":[received,total]} while the body arrives,
// then exactly one {"status":N} or {"error":"text"}.
#include <curl/curl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/posix.h"
#include "core/userinfo.h"
#include "linux/fetch.h"

using kiln::os::FetchRequest;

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

void report(const nlohmann::json& line) {
    const std::string text = line.dump() + "\n";
    kiln::core::write_all(STDOUT_FILENO, text);
}

struct Transfer {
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
    if (!kiln::core::write_all(kBodyFd, std::string_view(data, n))) {
        t.write_error = "could not write " + t.request->what + ": " + kiln::core::errno_text(errno);
        return 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.length = length;
    if (t.received - t.reported >= kProgressStep) {
        t.reported = t.received;
        report({{"progress", {t.received, t.length}}});
    }
    return n;
}

// The address parsed as curl will request it; user information refused
// here as well as by our own reading, so the two can never disagree into
// sending credentials.
struct Parsed {
    CURLU* handle = nullptr;
    std::string scheme;
    std::string host;
    Parsed() = default;
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    ~Parsed() {
        if (handle != nullptr) curl_url_cleanup(handle);
    }
};

enum class ParseResult { Ok, Invalid, Userinfo };

ParseResult parse(const std::string& url, Parsed& out) {
    if (kiln::core::has_userinfo(url)) return ParseResult::Userinfo;
    out.handle = curl_url();
    if (out.handle == nullptr) return ParseResult::Invalid;
    const CURLUcode rc = curl_url_set(out.handle, CURLUPART_URL, url.c_str(), CURLU_DISALLOW_USER);
    if (rc == CURLUE_USER_NOT_ALLOWED) return ParseResult::Userinfo;
    if (rc != CURLUE_OK) return ParseResult::Invalid;
    char* scheme = nullptr;
    char* host = nullptr;
    const bool ok = curl_url_get(out.handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                    curl_url_get(out.handle, CURLUPART_HOST, &host, 0) == CURLUE_OK;
    if (ok) {
        out.scheme = scheme;
        out.host = host;
    }
    curl_free(scheme);
    curl_free(host);
    return ok ? ParseResult::Ok : ParseResult::Invalid;
}

// GET over https, following at most kMaxRedirects redirects, each to https.
// Redirects are followed here rather than by curl so that every hop gets the
// certificate trust of its own host, and each new address is judged before
// anything is sent to it. Returns the final status or an error text.
nlohmann::json http_get(const FetchRequest& request) {
    const auto fail = [](std::string text) { return nlohmann::json{{"error", std::move(text)}}; };
    std::string url = request.url;
    for (int hop = 0;; ++hop) {
        Parsed parts;
        switch (parse(url, parts)) {
            case ParseResult::Ok: break;
            case ParseResult::Userinfo:
                return fail(hop == 0 ? request.what + " address has a user name or password in it: " +
                                           kiln::core::printable_url(url)
                                     : request.what + " request was redirected to an address with a user name or "
                                                      "password in it: " + kiln::core::printable_url(url));
            case ParseResult::Invalid:
                return fail(hop == 0 ? request.what + " address is not a valid URL"
                                     : request.what + " request was redirected to an address that is not a valid URL");
        }
        if (parts.scheme != "https")
            return fail(hop == 0 ? request.what + " address is not an https address"
                                 : request.what + " request was redirected to a non-https address");

        CURL* easy = curl_easy_init();
        if (easy == nullptr) return fail("could not start a network transfer");
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_slist* headers = curl_slist_append(nullptr, ("Accept: " + request.accept).c_str());
        Transfer t;
        t.easy = easy;
        t.request = &request;
        curl_easy_setopt(easy, CURLOPT_CURLU, parts.handle);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_size));
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        // The proxy the shell found, and nothing the environment says: an
        // empty one is a direct connection, and every host goes through a
        // proxy that is named (its exceptions were applied in finding it).
        curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        const auto& hosts = request.trust_hosts;
        if (!request.trust_pem.empty() && std::find(hosts.begin(), hosts.end(), parts.host) != hosts.end()) {
            // This host is trusted through its own certificate and nothing else.
            curl_blob blob{const_cast<char*>(request.trust_pem.data()), request.trust_pem.size(), CURL_BLOB_COPY};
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
        long proxy_answer = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &proxy_answer);
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);

        if (t.too_big || rc == CURLE_FILESIZE_EXCEEDED)
            return fail(request.what + " is larger than " + request.max_size_text);
        if (t.write_error) return fail(*t.write_error);
        const bool success = status >= 200 && status <= 299;
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && status != 0 && !success)) {
            const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
            if (request.proxy.empty()) return fail("could not download " + request.what + ": " + detail);
            const std::string proxy = kiln::core::printable_url(request.proxy);
            if (proxy_answer >= 300)
                return fail("could not download " + request.what + ": the proxy " + proxy +
                            " refused the connection to " + parts.host + " (HTTP " + std::to_string(proxy_answer) +
                            (proxy_answer == 407 ? ": it asks for a user name and password" : "") + ")");
            return fail("could not download " + request.what + " through the proxy " + proxy + ": " + detail);
        }
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            if (next.empty()) return fail(request.what + " request was redirected without a new address");
            // Logged by the parent, so a failed update can be followed hop by hop.
            report({{"redirect", {{"from", kiln::core::printable_url(url)}, {"to", kiln::core::printable_url(next)}}}});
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

int main() {
    // Run from an in-memory file, it would be named after a descriptor number.
    prctl(PR_SET_NAME, kiln::os::kFetchHelperName);
    // Ends with the program that started it, whatever happens to that one.
    prctl(PR_SET_PDEATHSIG, SIGKILL);

    std::string input;
    (void)kiln::core::read_all(STDIN_FILENO, input, kMaxRequestSize + 1);
    const auto parsed = nlohmann::json::parse(input, nullptr, false);
    const auto request = parsed.is_discarded() || input.size() > kMaxRequestSize ? std::nullopt
                                                                                  : FetchRequest::from_json(parsed);
    if (!request) {
        report({{"error", "the download helper was given an unreadable request"}});
        return 2;
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        report({{"error", "could not download " + request->what + ": the network library could not start"}});
        return 1;
    }
    report(http_get(*request));
    return 0;
}
