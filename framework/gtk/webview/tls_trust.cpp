// The certificate the configuration trusts for its hosts, given to WebKit's
// network process, and given again to every network process that takes the
// place of one that ended.
//
// WebKitGTK facts this file leans on (2.50, 4.1 API, checked on this stack):
// - webkit_web_context_allow_tls_certificate_for_host hands the certificate
//   to the network process that runs (and starts one when none does, at
//   once, as a child of this process running WebKitNetworkProcess). WebKit
//   keeps no copy: the network process it starts after one was killed or
//   crashed refuses the certificate again. The 4.1 API has no network
//   session and no lasting per-host trust; the website data manager only
//   has the all-or-nothing TLS errors policy.
// - Nothing reports the end of a network process: no "web-process-terminated",
//   no load failure of the page. The page's requests in flight fail with
//   WebKit's internal error; every later request of the page fails with TLS
//   errors (unknown authority) for the very certificate that was trusted:
//   "failed-with-tls-errors" of its WebKitWebResource, and for a main-frame
//   load the view's "load-failed-with-tls-errors".
// - Given again as soon as the process ended, the trust is in place before
//   the page sends anything to the next one.
// So a pidfd watches the network process and the trust is given again when
// it ends; a request refused for the trusted certificate on a trusted host
// gives it again too, for a replacement the watch did not see.
#include <dirent.h>
#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/posix.h"
#include "core/view_health.h"
#include "gtk/internal.h"
#include "kiln/log.h"
#include "kiln/url.h"

namespace kiln::gtk {

namespace {

constexpr std::string_view kTarget = "kiln";
constexpr const char* kNetworkProgram = "WebKitNetworkProcess";

// The parent of process `pid` from /proc/<pid>/stat, or -1.
pid_t parent_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return -1;
    char line[512];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) return -1;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const char* end = std::strrchr(line, ')');
    if (end == nullptr || end[1] != ' ' || end[2] == '\0' || end[3] != ' ') return -1;
    return static_cast<pid_t>(std::strtol(end + 4, nullptr, 10));
}

bool runs_network_program(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    char target[4096];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char* base = std::strrchr(target, '/');
    return std::strcmp(base != nullptr ? base + 1 : target, kNetworkProgram) == 0;
}

// The network process WebKit runs for this process, or -1.
pid_t find_network_process() {
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return -1;
    const pid_t self = getpid();
    pid_t found = -1;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        if (parent_of(static_cast<pid_t>(pid)) == self && runs_network_program(static_cast<pid_t>(pid))) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

class GivenTrust {
public:
    GivenTrust(WebKitWebContext* context, GTlsCertificate* certificate, std::vector<std::string> hosts)
        : context_(context), certificate_(certificate), hosts_(std::move(hosts)) {}
    GivenTrust(const GivenTrust&) = delete;
    GivenTrust& operator=(const GivenTrust&) = delete;
    ~GivenTrust() {
        if (watch_ != 0) g_source_remove(watch_);
        g_object_unref(certificate_);
    }

    void give() {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        for (const auto& host : hosts_)
            webkit_web_context_allow_tls_certificate_for_host(context_, certificate_, host.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
        watch();
    }

    bool lost_for(const char* uri, GTlsCertificate* certificate) const {
        if (uri == nullptr || certificate == nullptr || !g_tls_certificate_is_same(certificate, certificate_))
            return false;
        auto url = parse_url(uri);
        if (!url || url->scheme != "https") return false;
        // Trusted hosts are named without brackets, as WebKit takes them.
        std::string host = url->host;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        for (const auto& trusted : hosts_)
            if (g_ascii_strcasecmp(trusted.c_str(), host.c_str()) == 0) return true;
        return false;
    }

    std::string hosts_text() const {
        std::string text;
        for (const auto& host : hosts_) text += (text.empty() ? "" : ", ") + host;
        return text;
    }

private:
    // The network process that has the trust now; its end gives it again.
    void watch() {
        if (watch_ != 0) return;
        const pid_t pid = find_network_process();
        if (pid < 0) return;
        // Through syscall(): this glibc's <sys/pidfd.h> does not declare it for C++.
        core::Fd fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
        // Still that process once the descriptor holds it: a number given
        // again in between names another program or another parent.
        if (!fd || parent_of(pid) != getpid() || !runs_network_program(pid)) return;
        // Ahead of the page's next request, which reaches the loop as well.
        watch_ = g_unix_fd_add_full(
            G_PRIORITY_HIGH, fd.release(), G_IO_IN,
            [](gint descriptor, GIOCondition, gpointer data) -> gboolean {
                auto* self = static_cast<GivenTrust*>(data);
                close(descriptor);
                self->watch_ = 0;
                self->ended();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    void ended() {
        // A network process that cannot stay up is not started again and
        // again from here: WebKit starts one when the page needs it, and a
        // refused request gives the trust again then.
        if (!budget_.take(core::ReloadBudget::Clock::now())) {
            log(Level::Warn, kTarget, "WebKit's network process ended again; its next one gets the trust for " +
                                          hosts_text() + " once a request is refused");
            return;
        }
        log(Level::Warn, kTarget,
            "WebKit's network process ended; giving its next one the trusted certificate for " + hosts_text());
        give();
    }

    WebKitWebContext* context_;
    GTlsCertificate* certificate_;
    std::vector<std::string> hosts_;
    guint watch_ = 0;
    core::ReloadBudget budget_{5, std::chrono::seconds(60)};
};

Status give_tls_trust(AppImpl& app) {
    if (!app.config_.tls_trust) return {};
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(app.config_.tls_trust->ca_pem.c_str(), -1, &error);
    if (certificate == nullptr) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return make_error("the trusted certificate is unreadable: " + message);
    }
    app.tls_trust_ = std::make_shared<GivenTrust>(app.web_context_, certificate, app.config_.tls_trust->hosts);
    app.tls_trust_->give();
    return {};
}

bool renew_lost_tls_trust(AppImpl& app, const char* uri, GTlsCertificate* certificate) {
    if (!app.tls_trust_ || !app.tls_trust_->lost_for(uri, certificate)) return false;
    log_limited(Level::Warn, kTarget, "trust lost",
                "the trusted certificate for " + app.tls_trust_->hosts_text() +
                    " was refused: WebKit's network process was replaced; giving the trust again");
    app.tls_trust_->give();
    return true;
}

bool has_tls_trust(const AppImpl& app) { return app.tls_trust_ != nullptr; }

}  // namespace kiln::gtk
