// The parent's side of the download helper (helper/fetch_helper.cpp), and the
// request both sides read.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/posix.h"
#include "core/userinfo.h"
#include "linux/fetch.h"
#include "linux/loop.h"
#include "kiln/embedded.h"
#include "kiln/log.h"

namespace embedded {
extern const File fetch_helper[];
extern const std::size_t fetch_helper_count;
}  // namespace embedded

namespace kiln::os {

namespace {

// The child's own time-outs end it first; this is for a child that hangs.
constexpr std::uint64_t kHelperGraceMs = 30'000;
constexpr std::size_t kMaxReportLine = 64u << 10;
// Read per turn of the loop, so a chatty child cannot hold it.
constexpr int kReadsPerTurn = 16;
constexpr std::string_view kTarget = "kiln::updater";

// One running request: the child, the socket to it, and the event-loop
// sources that watch them. Each source holds the operation; finishing
// removes them all.
class FetchOp : public std::enable_shared_from_this<FetchOp> {
public:
    FetchOp(std::string what, UpdateProgress progress, std::function<void(Result<long>)> on_done)
        : what_(what), failed_("could not download " + what + ": "), progress_(std::move(progress)),
          on_done_(std::move(on_done)) {}

    Status start(const std::string& program, const std::string& request_text, int body_fd, FetchPriority priority,
                 std::uint64_t deadline_ms);

private:
    using Held = std::shared_ptr<FetchOp>;
    static void release(gpointer data) { delete static_cast<Held*>(data); }
    Held* hold() { return new Held(shared_from_this()); }

    Status spawn(const std::string& program, int child_io, int body_fd);
    void send_some();
    bool read_some();
    void take_lines();
    void end_reading();
    void maybe_finish();
    void finish();
    Result<long> outcome() const;

    const std::string what_;    // "the update manifest"
    const std::string failed_;  // "could not download <what>: "
    UpdateProgress progress_;
    std::function<void(Result<long>)> on_done_;
    core::Fd socket_;
    pid_t pid_ = -1;
    std::string to_send_;
    std::size_t sent_ = 0;
    std::string pending_;
    std::optional<std::string> error_;
    std::optional<long> status_;
    bool eof_ = false;
    bool exited_ = false;
    bool timed_out_ = false;
    int wait_status_ = 0;
    guint out_watch_ = 0;
    guint in_watch_ = 0;
    guint child_watch_ = 0;
    guint deadline_ = 0;
    bool finished_ = false;
};

Status FetchOp::spawn(const std::string& program, int child_io, int body_fd) {
    // Above the descriptors the child gets, so no dup2 lands on itself.
    core::Fd io(fcntl(child_io, F_DUPFD_CLOEXEC, 10));
    core::Fd body(fcntl(body_fd, F_DUPFD_CLOEXEC, 10));
    if (!io || !body) return make_error(failed_ + "cannot start the download helper: " + core::errno_text(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, io.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, io.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, body.get(), 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A clean start: nothing blocked (the shell blocks the quit signals in
    // every thread), and the default action for the signals the shell
    // changes, so the helper can be stopped like any program.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults = core::quit_signals();
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string argv0 = kFetchHelperName;
    char* argv[] = {argv0.data(), nullptr};
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        pid_ = -1;
        return make_error(failed_ + "cannot start the download helper: " + core::errno_text(rc));
    }
    return {};
}

Status FetchOp::start(const std::string& program, const std::string& request_text, int body_fd,
                      FetchPriority priority, std::uint64_t deadline_ms) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return make_error(failed_ + "cannot start the download helper: " + core::errno_text(errno));
    socket_.reset(pair[0]);
    core::Fd theirs(pair[1]);
    if (Status s = spawn(program, theirs.get(), body_fd); !s) return s;
    theirs.reset();
    if (priority == FetchPriority::Background) {
        // Only on otherwise idle CPU time: loading the program and the TLS
        // handshake must not slow the page the user is waiting for. Set from
        // here because the spawn attributes take no idle class; where the
        // system refuses it, the check runs as it is.
        const sched_param param{};
        sched_setscheduler(pid_, SCHED_IDLE, &param);
    }
    fcntl(socket_.get(), F_SETFL, fcntl(socket_.get(), F_GETFL) | O_NONBLOCK);

    child_watch_ = g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid_,
        [](GPid, gint wait_status, gpointer data) {
            auto& op = **static_cast<Held*>(data);
            op.child_watch_ = 0;
            op.exited_ = true;
            op.wait_status_ = wait_status;
            op.maybe_finish();
        },
        hold(), release);
    in_watch_ = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, socket_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) -> gboolean {
            auto& op = **static_cast<Held*>(data);
            if (op.read_some()) return G_SOURCE_CONTINUE;
            op.in_watch_ = 0;
            op.end_reading();
            return G_SOURCE_REMOVE;
        },
        hold(), release);
    deadline_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::min<std::uint64_t>(deadline_ms, G_MAXUINT)),
        [](gpointer data) -> gboolean {
            auto& op = **static_cast<Held*>(data);
            op.deadline_ = 0;
            op.timed_out_ = true;
            kill(op.pid_, SIGKILL);
            return G_SOURCE_REMOVE;
        },
        hold(), release);
    to_send_ = request_text;
    send_some();
    return {};
}

void FetchOp::send_some() {
    while (sent_ < to_send_.size()) {
        const ssize_t n = send(socket_.get(), to_send_.data() + sent_, to_send_.size() - sent_, MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (out_watch_ == 0)
                out_watch_ = g_unix_fd_add_full(
                    G_PRIORITY_DEFAULT, socket_.get(), static_cast<GIOCondition>(G_IO_OUT | G_IO_HUP | G_IO_ERR),
                    [](gint, GIOCondition, gpointer data) -> gboolean {
                        auto& op = **static_cast<Held*>(data);
                        op.send_some();
                        return op.out_watch_ != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                    },
                    hold(), release);
            return;
        }
        break;  // the child has gone; its exit says why
    }
    if (out_watch_ != 0) {
        // Removed by its own callback's answer.
        out_watch_ = 0;
    }
    shutdown(socket_.get(), SHUT_WR);
}

// False once there is nothing more to read.
bool FetchOp::read_some() {
    char buf[4096];
    for (int i = 0; i < kReadsPerTurn; ++i) {
        const ssize_t n = read(socket_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        take_lines();
        if (pending_.size() > kMaxReportLine) return false;
    }
    return true;
}

void FetchOp::take_lines() {
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        const auto line = nlohmann::json::parse(pending_.substr(0, nl), nullptr, false);
        pending_.erase(0, nl + 1);
        if (!line.is_object()) continue;
        if (const auto it = line.find("progress"); it != line.end() && it->is_array() && it->size() == 2 &&
                                                   (*it)[0].is_number_unsigned() && (*it)[1].is_number()) {
            const auto total = (*it)[1].get<std::int64_t>();
            if (progress_)
                progress_((*it)[0].get<std::uint64_t>(),
                          total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
        } else if (const auto r = line.find("redirect"); r != line.end() && r->is_object()) {
            const auto from = r->find("from");
            const auto to = r->find("to");
            if (from != r->end() && from->is_string() && to != r->end() && to->is_string())
                logging::info(kTarget, what_ + " request was redirected from " +
                                           core::printable_url(from->get<std::string>()) + " to " +
                                           core::printable_url(to->get<std::string>()));
        } else if (const auto e = line.find("error"); e != line.end() && e->is_string()) {
            error_ = e->get<std::string>();
        } else if (const auto st = line.find("status"); st != line.end() && st->is_number_integer()) {
            status_ = st->get<long>();
        }
    }
}

void FetchOp::end_reading() {
    eof_ = true;
    // Gone quiet without an answer (or babbling): it will not give one now.
    if (!status_ && !error_ && !exited_) kill(pid_, SIGKILL);
    maybe_finish();
}

void FetchOp::maybe_finish() {
    if (eof_ && exited_) finish();
}

void FetchOp::finish() {
    if (std::exchange(finished_, true)) return;
    auto keep = shared_from_this();
    for (guint* id : {&out_watch_, &in_watch_, &child_watch_, &deadline_}) {
        if (*id != 0) g_source_remove(std::exchange(*id, 0));
    }
    socket_.reset();
    if (auto done = std::move(on_done_)) done(outcome());
}

Result<long> FetchOp::outcome() const {
    if (error_) return make_error(*error_);
    if (status_) return *status_;
    if (timed_out_) return make_error(failed_ + "the download did not finish in time");
    if (WIFSIGNALED(wait_status_) && WTERMSIG(wait_status_) != SIGKILL)
        return make_error(failed_ + "the download helper ended with signal " + std::to_string(WTERMSIG(wait_status_)));
    return make_error(failed_ + "the download helper ended without an answer");
}

// ---- which proxy ----

// A resolver that has not answered by then will not: a proxy script that
// cannot be fetched, say.
constexpr std::uint64_t kProxyLookupMs = 30'000;

struct ProxyLookup {
    std::function<void(Result<std::vector<std::string>>)> done;
    GCancellable* cancellable = g_cancellable_new();
    TimerHandle limit;
    bool too_slow = false;
    ~ProxyLookup() { g_object_unref(cancellable); }
};

// What the system's resolver says for the address, as the web view asks it;
// answered on the event loop, never during this call.
void lookup_proxies(const std::string& url, std::function<void(Result<std::vector<std::string>>)> done) {
    auto lookup = std::make_shared<ProxyLookup>();
    lookup->done = std::move(done);
    lookup->limit = start_timeout(std::chrono::milliseconds(kProxyLookupMs), [weak = std::weak_ptr(lookup)] {
        if (auto l = weak.lock()) {
            l->too_slow = true;
            g_cancellable_cancel(l->cancellable);
        }
    });
    g_proxy_resolver_lookup_async(
        g_proxy_resolver_get_default(), url.c_str(), lookup->cancellable,
        [](GObject* resolver, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<ProxyLookup>> held(static_cast<std::shared_ptr<ProxyLookup>*>(data));
            ProxyLookup& l = **held;
            l.limit.cancel();
            GError* error = nullptr;
            gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(resolver), result, &error);
            if (proxies == nullptr) {
                std::string why = l.too_slow ? "the system's proxy settings gave no answer within " +
                                                   std::to_string(kProxyLookupMs / 1000) + " s"
                                             : std::string("the system's proxy settings could not be read: ") +
                                                   (error != nullptr ? error->message : "no answer");
                g_clear_error(&error);
                return l.done(make_error(std::move(why)));
            }
            std::vector<std::string> out;
            for (gchar** p = proxies; *p != nullptr; ++p) out.emplace_back(*p);
            g_strfreev(proxies);
            l.done(std::move(out));
        },
        new std::shared_ptr<ProxyLookup>(lookup));
}

}  // namespace

Result<std::string> proxy_for_helper(const std::vector<std::string>& proxies) {
    if (proxies.empty()) return std::string();
    std::string seen;
    for (const std::string& proxy : proxies) {
        if (proxy == "direct://") return std::string();
        const auto sep = proxy.find("://");
        std::string lower = proxy.substr(0, sep == std::string::npos ? 0 : sep);
        for (char& c : lower) c = g_ascii_tolower(c);
        if (sep != std::string::npos) {
            const std::string rest = proxy.substr(sep);
            if (lower == "http" || lower == "https" || lower == "socks4" || lower == "socks4a" || lower == "socks5h")
                return lower + rest;
            if (lower == "socks5" || lower == "socks") return "socks5h" + rest;
        }
        seen += (seen.empty() ? "" : ", ") + core::printable_url(proxy);
    }
    return make_error("the system's proxy settings name no proxy it can use (" + seen + ")");
}

void fetch(const std::string& program, const FetchRequest& request, int body_fd, UpdateProgress progress,
           FetchPriority priority, std::function<void(Result<long>)> on_done) {
    // Nothing is started for an address that carries credentials.
    if (core::has_userinfo(request.url)) {
        post_to_loop([on_done = std::move(on_done),
                      error = request.what + " address has a user name or password in it: " +
                              core::printable_url(request.url)] { on_done(make_error(error)); });
        return;
    }
    lookup_proxies(request.url, [program, request = request, body_fd, progress = std::move(progress), priority,
                                 on_done = std::move(on_done)](Result<std::vector<std::string>> found) mutable {
        Result<std::string> proxy = found ? proxy_for_helper(*found) : Result<std::string>(found.error());
        if (!proxy) return on_done(make_error("could not download " + request.what + ": " + proxy.error().message));
        request.proxy = std::move(*proxy);
        if (!request.proxy.empty())
            logging::info(kTarget, request.what + " goes through the proxy " + core::printable_url(request.proxy));
        auto op = std::make_shared<FetchOp>(request.what, std::move(progress), on_done);
        if (Status s = op->start(program, request.to_json().dump(), body_fd, priority,
                                 request.timeout_ms + kHelperGraceMs);
            !s)
            on_done(s.error());
    });
}

Result<int> open_sealed_program(const std::uint8_t* data, std::size_t size, const char* name, const std::string& what) {
#ifndef MFD_EXEC
    constexpr unsigned MFD_EXEC = 0x0010U;
#endif
    // Kernels that know executable in-memory files want to be told.
    core::Fd fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
    if (!fd && errno == EINVAL) fd.reset(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return make_error("cannot prepare " + what + ": " + core::errno_text(errno));
    if (!core::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(data), size)))
        return make_error("cannot prepare " + what + ": " + core::errno_text(errno));
    // Nothing can change what runs from here on.
    fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // Above the descriptors the program is given, which would hide this one
    // before it is run.
    const int high = fcntl(fd.get(), F_DUPFD_CLOEXEC, 10);
    if (high < 0) return make_error("cannot prepare " + what + ": " + core::errno_text(errno));
    return high;
}

Result<int> open_fetch_helper() {
    if (embedded::fetch_helper_count != 1) return make_error("the download helper is missing from this build");
    const auto& file = embedded::fetch_helper[0];
    return open_sealed_program(file.data, file.size, kFetchHelperName, "the download helper");
}

}  // namespace kiln::os
