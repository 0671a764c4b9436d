#include "core/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/paths.h"
#include "core/posix.h"
#include "kiln/log.h"

namespace kiln::core {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a second launch waits for a starting or busy first instance.
constexpr auto kAcquireTimeout = 10s;
// How long the listener gives one client to send its launch.
constexpr auto kClientTimeout = 3s;
// Clients read at the same time: slow or stuck ones take a place each for at
// most kClientTimeout, and a real launch gets one of the others.
constexpr std::size_t kMaxClients = 16;
constexpr auto kRetryPause = 50ms;
constexpr std::size_t kMaxPayload = 1 << 20;
constexpr char kMagic[4] = {'K', 'L', 'N', '1'};
constexpr char kAck = 1;
constexpr const char* kLockName = "lock";
constexpr const char* kSocketName = "socket";

// ---- waiting with a deadline (the second launch's side) ----

bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n > 0) return true;
    }
}

enum class Io { Ok, Closed, TimedOut };

Io send_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_for(fd, POLLOUT, deadline)) continue;
            return Io::TimedOut;
        }
        return Io::Closed;
    }
    return Io::Ok;
}

Io recv_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n > 0) {
            out += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return Io::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_for(fd, POLLIN, deadline)) continue;
            return Io::TimedOut;
        }
        return Io::Closed;
    }
    return Io::Ok;
}

// The peer's process when it runs as this user, else 0.
pid_t peer_of_ours(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        cred.uid != ::geteuid())
        return 0;
    return cred.pid > 0 ? cred.pid : 1;
}

bool peer_is_us(int fd) { return peer_of_ours(fd) != 0; }

// ---- the launch message: magic, payload length, then cwd, argc and each arg,
// every string as a 32-bit little-endian length and its bytes; then, from
// newer launches, a count of name/value string pairs (the launcher's tokens).
// A message that ends after the args is an older launch's and still reads. ----

constexpr const char* kActivationTokenName = "XDG_ACTIVATION_TOKEN";
constexpr const char* kStartupIdName = "DESKTOP_STARTUP_ID";
// Far longer than any launcher's token; anything else is not one.
constexpr std::size_t kMaxTokenLength = 1024;

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

bool usable_token(const std::string& value) {
    if (value.empty() || value.size() > kMaxTokenLength) return false;
    for (const char c : value)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// with_tokens false: the message an older running instance understands.
std::optional<std::string> encode_launch(const SingleInstance::Launch& launch, bool with_tokens) {
    std::vector<std::pair<const char*, const std::string*>> tokens;
    if (with_tokens) {
        if (usable_token(launch.activation_token)) tokens.emplace_back(kActivationTokenName, &launch.activation_token);
        if (usable_token(launch.startup_id)) tokens.emplace_back(kStartupIdName, &launch.startup_id);
    }
    std::string payload;
    auto put_string = [&](std::string_view s) {
        put_u32(payload, static_cast<std::uint32_t>(s.size()));
        payload += s;
    };
    std::size_t total = 8 + launch.cwd.size();
    for (const auto& a : launch.args) total += 4 + a.size();
    if (total > kMaxPayload) return std::nullopt;

    put_string(launch.cwd);
    put_u32(payload, static_cast<std::uint32_t>(launch.args.size()));
    for (const auto& a : launch.args) put_string(a);
    if (!tokens.empty()) {
        put_u32(payload, static_cast<std::uint32_t>(tokens.size()));
        for (const auto& [name, value] : tokens) {
            put_string(name);
            put_string(*value);
        }
    }
    if (payload.size() > kMaxPayload) return std::nullopt;

    std::string frame(kMagic, sizeof kMagic);
    put_u32(frame, static_cast<std::uint32_t>(payload.size()));
    return frame + payload;
}

std::optional<SingleInstance::Launch> decode_launch(std::string_view p) {
    auto take_u32 = [&](std::uint32_t& v) {
        if (p.size() < 4) return false;
        v = get_u32(p.data());
        p.remove_prefix(4);
        return true;
    };
    auto take_string = [&](std::string& s) {
        std::uint32_t n = 0;
        if (!take_u32(n) || n > p.size()) return false;
        s.assign(p.substr(0, n));
        p.remove_prefix(n);
        return true;
    };
    SingleInstance::Launch launch;
    std::uint32_t argc = 0;
    if (!take_string(launch.cwd) || !take_u32(argc) || argc > p.size() / 4) return std::nullopt;
    launch.args.resize(argc);
    for (auto& a : launch.args)
        if (!take_string(a)) return std::nullopt;
    if (p.empty()) return launch;

    std::uint32_t pairs = 0;
    if (!take_u32(pairs) || pairs > p.size() / 8) return std::nullopt;
    for (std::uint32_t i = 0; i < pairs; ++i) {
        std::string name, value;
        if (!take_string(name) || !take_string(value)) return std::nullopt;
        // Names this instance does not know are a newer launch's: skipped.
        if (!usable_token(value)) continue;
        if (name == kActivationTokenName) launch.activation_token = std::move(value);
        else if (name == kStartupIdName) launch.startup_id = std::move(value);
    }
    if (!p.empty()) return std::nullopt;
    return launch;
}

// ---- the private folder ----

std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Creates the folder (0700) when missing and opens it, refusing anything that
// another user could have put there or could reach into.
Result<Fd> open_private_folder(const std::filesystem::path& folder) {
    const std::string name = folder.string();
    if (auto ec = create_private_directories(folder.parent_path()))
        return make_error("cannot create folder " + name + ": " + ec.message());
    const bool created = ::mkdir(folder.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) return make_error("cannot create folder " + name + ": " + errno_text(errno));

    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return make_error("cannot inspect folder " + name + ": " + errno_text(errno));
    if (S_ISLNK(st.st_mode)) return make_error("unsafe instance folder " + name + ": it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return make_error("unsafe instance folder " + name + ": not a folder");
    if (st.st_uid != ::geteuid()) return make_error("unsafe instance folder " + name + ": owned by another user");

    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return make_error("cannot open folder " + name + ": " + errno_text(errno));
    struct stat opened {};
    if (::fstat(dir.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        return make_error("unsafe instance folder " + name + ": replaced while being opened");
    // A folder we just made may have lost bits to the umask; one that was
    // already there is not ours to loosen or tighten.
    if (created && (opened.st_mode & 07777) != 0700) {
        ::fchmod(dir.get(), 0700);
        ::fstat(dir.get(), &opened);
    }
    if ((opened.st_mode & 07777) != 0700)
        return make_error("unsafe instance folder " + name + ": mode " + mode_text(opened.st_mode) +
                          ", expected 0700");
    return dir;
}

bool valid_identifier(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

// ---- the second launch's side ----

// Refused: the instance read the launch and closed without an answer, as an
// older one does with a message it cannot read.
enum class Handover { Delivered, NotListening, Refused, TimedOut };

// peer: the instance's process once connected (for the log).
Handover hand_over(const sockaddr_un& addr, const std::string& frame, Clock::time_point deadline, pid_t& peer) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return Handover::NotListening;
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // No socket yet, a stale one, or a full backlog: the first instance is
        // starting, gone, or busy. The caller tries again.
        if (errno != EINPROGRESS) return Handover::NotListening;
        if (!wait_for(s.get(), POLLOUT, deadline)) return Handover::TimedOut;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Handover::NotListening;
    }
    // Only our own folder holds the socket; checking the peer as well keeps
    // the arguments from ever reaching another user's process.
    peer = peer_of_ours(s.get());
    if (peer == 0) return Handover::NotListening;

    const Io sent = send_all(s.get(), frame, deadline);
    if (sent == Io::TimedOut) return Handover::TimedOut;
    if (sent != Io::Ok) return Handover::NotListening;
    char ack = 0;
    const Io got = recv_exact(s.get(), &ack, 1, deadline);
    if (got == Io::Ok && ack == kAck) return Handover::Delivered;
    // Closed without an answer: the instance went away or turned us down
    // before running the launch, so trying again delivers it once.
    return got == Io::TimedOut ? Handover::TimedOut : Handover::Refused;
}

// ---- the first instance ----

// On a thread of its own, for the life of the program: it reads several
// launches at once, each with a deadline of its own, and only a complete one
// goes to the event loop (by post), so a stuck client never holds up the loop
// or a real launch.
struct Listener {
    Fd socket;
    Fd wake_read;
    SingleInstance::LaunchCallback on_launch;

    struct Client {
        Fd fd;
        Clock::time_point deadline;
        std::string data;      // the header, then the payload
        std::size_t want = 8;  // bytes of data expected in all
        bool have_header = false;
    };
    enum class Read { More, Complete, Bad };

    bool told_to_stop() const {
        pollfd p{wake_read.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    void run() {
        std::vector<Client> clients;
        for (;;) {
            const auto now = Clock::now();
            std::erase_if(clients, [&](const Client& c) { return c.deadline <= now; });
            std::vector<pollfd> fds{{wake_read.get(), POLLIN, 0}};
            // While every place is taken, later clients wait in the backlog.
            const bool accepting = clients.size() < kMaxClients;
            if (accepting) fds.push_back({socket.get(), POLLIN, 0});
            int timeout = -1;
            for (const auto& c : clients) {
                fds.push_back({c.fd.get(), POLLIN, 0});
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
                timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;

            // Clients first, in the order they came; a new one is read next time.
            const std::size_t first_client = accepting ? 2 : 1;
            std::vector<Client> done;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (fds[first_client + i].revents == 0) continue;
                const Read r = read_some(clients[i]);
                if (r == Read::More) continue;
                if (r == Read::Complete) done.push_back(std::move(clients[i]));
                clients[i].fd.reset();
            }
            std::erase_if(clients, [](const Client& c) { return !c.fd; });
            for (auto& c : done) {
                if (!deliver(std::move(c))) return;
            }
            if (accepting && fds[1].revents != 0) take_new(clients);
        }
    }

    void take_new(std::vector<Client>& clients) {
        while (clients.size() < kMaxClients) {
            Fd client(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!client) {
                // Out of descriptors and the like: pause rather than spin.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                    std::this_thread::sleep_for(100ms);
                return;
            }
            if (!peer_is_us(client.get())) continue;
            clients.push_back(Client{std::move(client), Clock::now() + kClientTimeout, {}, 8, false});
        }
    }

    static Read read_some(Client& c) {
        for (;;) {
            char buf[16384];
            const std::size_t room = std::min(sizeof buf, c.want - c.data.size());
            const ssize_t n = ::recv(c.fd.get(), buf, room, 0);
            if (n == 0) return Read::Bad;
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? Read::More : Read::Bad;
            }
            c.data.append(buf, static_cast<std::size_t>(n));
            if (c.data.size() < c.want) continue;
            if (c.have_header) return Read::Complete;
            if (std::string_view(c.data.data(), 4) != std::string_view(kMagic, 4)) return Read::Bad;
            const std::uint32_t size = get_u32(c.data.data() + 4);
            if (size > kMaxPayload) return Read::Bad;
            c.have_header = true;
            c.want = 8 + size;
            if (size == 0) return Read::Complete;
        }
    }

    // False when told to stop meanwhile.
    bool deliver(Client c) {
        auto launch = decode_launch(std::string_view(c.data).substr(8));
        if (!launch) return true;
        // Acknowledged first: the second launch exits as soon as it knows the
        // launch arrived; only an acknowledged launch runs, so a retry after a
        // lost answer never runs twice. One byte always fits in the socket's
        // buffer: this side has sent nothing before.
        if (::send(c.fd.get(), &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return true;
        c.fd.reset();
        try {
            on_launch(std::move(*launch));
        } catch (const std::exception& e) {
            logging::error("single_instance", std::string("launch handler failed: ") + e.what());
        } catch (...) {
            logging::error("single_instance", "launch handler failed");
        }
        // The callback may have ended the instance.
        return !told_to_stop();
    }
};

// Whether an instance holds the lock in the folder, without creating
// anything there; false for a folder that is not this user's private one.
bool instance_runs_in(const std::filesystem::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
        return false;
    Fd lock(::openat(dir.get(), kLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock) return false;
    while (::flock(lock.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno != EINTR) return errno == EWOULDBLOCK;
    }
    ::flock(lock.get(), LOCK_UN);
    return false;
}

}  // namespace

struct SingleInstance::Impl {
    Fd dir;
    Fd lock;
    Fd wake_write;
    std::shared_ptr<Listener> listener;
    std::thread thread;

    ~Impl() {
        if (thread.joinable()) {
            const char byte = 0;
            [[maybe_unused]] const auto n = ::write(wake_write.get(), &byte, 1);
            // Destroyed from inside the callback: the thread cannot wait for
            // itself; it owns the listener and ends once the callback returns.
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else
                thread.join();
        }
        // While we still hold the lock the socket is ours to remove.
        ::unlinkat(dir.get(), kSocketName, 0);
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() = default;

void SingleInstance::listen(LaunchCallback on_launch) {
    if (impl_->thread.joinable() || !on_launch) return;
    impl_->listener->on_launch = std::move(on_launch);
    impl_->thread = std::thread([listener = impl_->listener] { listener->run(); });
}

Result<std::vector<std::filesystem::path>> SingleInstance::folders(const std::string& identifier) {
    if (!valid_identifier(identifier)) return make_error("invalid application identifier \"" + identifier + "\"");
    std::vector<std::filesystem::path> out;
    if (auto runtime = runtime_dir()) {
        struct stat st {};
        if (::stat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 022) == 0)
            out.push_back(*runtime / identifier);
    }
    out.push_back(cache_home() / identifier / "instance");
    return out;
}

Result<std::filesystem::path> SingleInstance::default_folder(const std::string& identifier) {
    auto all = folders(identifier);
    if (!all) return all.error();
    return all->front();
}

Result<SingleInstance::Acquired> SingleInstance::acquire(const std::string& identifier, const Launch& launch) {
    auto candidates = folders(identifier);
    if (!candidates) return candidates.error();
    // Every launch that cannot use a folder takes the next one, so all the
    // launches that meet the same trouble still meet in one folder.
    std::vector<std::string> notes;
    for (std::size_t i = 0; i < candidates->size(); ++i) {
        const auto& folder = (*candidates)[i];
        auto r = acquire_in(folder, launch);
        if (!r) {
            notes.push_back(r.error().message);
            continue;
        }
        // An instance started while this folder could not be used (or without
        // a runtime folder at all) runs in a later one: that one is the
        // instance. Only this direction is checked, so two starting
        // instances never wait for each other.
        if (r->role == Role::Primary) {
            for (std::size_t j = i + 1; j < candidates->size(); ++j) {
                if (!instance_runs_in((*candidates)[j])) continue;
                r->instance.reset();
                r = acquire_in((*candidates)[j], launch);
                if (!r) return r.error();
                break;
            }
        }
        r->notes = std::move(notes);
        return r;
    }
    std::string all;
    for (const auto& n : notes) all += (all.empty() ? "" : "; ") + n;
    return make_error(all);
}

Result<SingleInstance::Acquired> SingleInstance::acquire(const std::string& identifier,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd) {
    return acquire(identifier, Launch{args, cwd, {}, {}});
}

Result<SingleInstance::Acquired> SingleInstance::acquire_in(const std::filesystem::path& folder,
                                                            const std::vector<std::string>& args,
                                                            const std::string& cwd) {
    return acquire_in(folder, Launch{args, cwd, {}, {}});
}

Result<SingleInstance::Acquired> SingleInstance::acquire_in(const std::filesystem::path& folder,
                                                            const Launch& launch) {
    auto dir = open_private_folder(folder);
    if (!dir) return dir.error();

    const auto socket_path = (folder / kSocketName).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path)
        return make_error("instance socket path is too long (" + std::to_string(socket_path.size()) +
                          " bytes, at most " + std::to_string(sizeof addr.sun_path - 1) + "): " + socket_path);
    socket_path.copy(addr.sun_path, socket_path.size());

    const auto full_frame = encode_launch(launch, true);
    const auto plain_frame = encode_launch(launch, false);
    if (!full_frame || !plain_frame)
        return make_error("launch arguments are too long to hand to the running instance");
    // An instance started before an update may not read the tokens; it gets
    // the launch without them rather than not at all.
    const std::string* frame = &*full_frame;

    Fd lock(::openat(dir->get(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return make_error("cannot open lock file in " + folder.string() + ": " + errno_text(errno));

    const auto started = Clock::now();
    const auto deadline = started + kAcquireTimeout;
    auto unresponsive = [&](pid_t peer, const std::string& what) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
        Acquired a{Role::Unresponsive, nullptr, {}, {}};
        a.reason = "the running instance" + (peer > 0 ? " (process " + std::to_string(peer) + ")" : std::string()) +
                   " holds the lock in " + folder.string() + " but " + what + " within " + std::to_string(waited) +
                   " s";
        return a;
    };
    pid_t peer = 0;
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return make_error("cannot lock " + folder.string() + ": " + errno_text(errno));

        // Once connected, wait longer than the listener gives one client, so a
        // launch that got through is never reported as failed.
        const auto answer_by = std::max(deadline, Clock::now() + kClientTimeout + 1s);
        switch (hand_over(addr, *frame, answer_by, peer)) {
            case Handover::Delivered: return Acquired{Role::Secondary, nullptr, {}, {}};
            case Handover::TimedOut: return unresponsive(peer, "did not take the launch");
            case Handover::Refused: frame = &*plain_frame; break;
            case Handover::NotListening: break;
        }
        if (Clock::now() + kRetryPause >= deadline) return unresponsive(peer, "does not answer");
        std::this_thread::sleep_for(kRetryPause);
    }

    // Primary. A socket left by an instance that was killed is stale.
    if (::unlinkat(dir->get(), kSocketName, 0) != 0 && errno != ENOENT)
        return make_error("cannot remove old socket " + socket_path + ": " + errno_text(errno));
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) return make_error("cannot create socket: " + errno_text(errno));
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return make_error("cannot bind " + socket_path + ": " + errno_text(errno));
    // The folder already keeps other users out; the socket's own mode too.
    ::fchmodat(dir->get(), kSocketName, 0600, 0);
    if (::listen(sock.get(), 64) != 0) {
        const int err = errno;
        ::unlinkat(dir->get(), kSocketName, 0);
        return make_error("cannot listen on " + socket_path + ": " + errno_text(err));
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int err = errno;
        ::unlinkat(dir->get(), kSocketName, 0);
        return make_error("cannot create pipe: " + errno_text(err));
    }

    auto impl = std::make_unique<Impl>();
    impl->dir = std::move(*dir);
    impl->lock = std::move(lock);
    impl->wake_write = Fd(wake[1]);
    impl->listener = std::make_shared<Listener>();
    impl->listener->socket = std::move(sock);
    impl->listener->wake_read = Fd(wake[0]);
    return Acquired{Role::Primary, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl))), {}, {}};
}

}  // namespace kiln::core
