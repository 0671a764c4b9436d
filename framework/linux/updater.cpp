// The updates on Linux: the manifest and the package over https (in a child
// process, see fetch.h); the package is the new executable, verified, then
// renamed over the running one in one step, with the running version kept
// beside it for its trial start (see update_trial.h).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/minisign.h"
#include "core/posix.h"
#include "core/semver.h"
#include "core/update_files.h"
#include "core/update_manifest.h"
#include "core/update_state.h"
#include "core/userinfo.h"
#include "kiln/log.h"
#include "linux/fetch.h"
#include "linux/loop.h"
#include "linux/update_trial.h"
#include "linux/updater.h"

namespace kiln::os {

namespace {
constexpr std::uint64_t kManifestTimeoutMs = 30'000;
constexpr std::uint64_t kPackageTimeoutMs = 15 * 60'000;
constexpr std::uint64_t kMaxPackageSize = 256u << 20;
constexpr std::chrono::seconds kFirstLoadWait{10};
// An update file beside the program untouched this long belongs to an
// install that was cut short: a running one writes to it all the while.
constexpr std::chrono::seconds kStaleUpdateFile{5 * 60};
constexpr std::string_view kTarget = "kiln::updater";
}  // namespace

// What an updater is set up with.
struct UpdateSettings {
    std::vector<std::string> endpoints;
    core::MinisignKey key;
    core::SemVer running;
    std::optional<TlsTrust> trust;
    std::string user_agent;
    std::string exe_path;
    std::string state_file;  // the updater's record
};

// The first window's first page load, finished or failed. A check waits for
// it (at most kFirstLoadWait), so the one at start-up does not compete with
// the page the user is waiting for.
class FirstLoad {
public:
    void done() {
        if (std::exchange(done_, true)) return;
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (auto& w : waiting) w->run();
    }
    // Runs then() once the load is done or the wait is over; at once when
    // the load is done already.
    void when_done(std::function<void()> then) {
        if (done_) {
            then();
            return;
        }
        auto waiter = std::make_shared<Waiter>();
        waiter->then = std::move(then);
        waiter->timer = start_timeout(kFirstLoadWait, [waiter] { waiter->run(); });
        waiting_.push_back(std::move(waiter));
    }

private:
    struct Waiter {
        std::function<void()> then;
        TimerHandle timer;
        void run() {
            timer.cancel();
            if (auto fn = std::exchange(then, nullptr)) fn();
        }
    };
    bool done_ = false;
    std::vector<std::shared_ptr<Waiter>> waiting_;
};

namespace {

FetchRequest make_request(const UpdateSettings& s, std::string what, std::string accept, std::uint64_t timeout_ms,
                          std::uint64_t max_size, std::string max_size_text, std::string url) {
    FetchRequest r;
    r.what = std::move(what);
    r.accept = std::move(accept);
    r.timeout_ms = timeout_ms;
    r.max_size = max_size;
    r.max_size_text = std::move(max_size_text);
    r.url = std::move(url);
    r.user_agent = s.user_agent;
    if (s.trust) {
        r.trust_pem = s.trust->ca_pem;
        r.trust_hosts = s.trust->hosts;
    }
    return r;
}

using core::errno_text;

// The new executable while it is being downloaded and checked: an unnamed file
// in the running executable's folder (so a crash leaves nothing behind).
using TempFile = core::UpdateTempFile;

// The helper carried in the program, run once for the request.
void run_helper(const FetchRequest& request, int body_fd, UpdateProgress progress, FetchPriority priority,
                std::function<void(Result<long>)> on_done) {
    auto helper = open_fetch_helper();
    if (!helper) {
        post_to_loop([on_done = std::move(on_done), error = helper.error().message, what = request.what] {
            on_done(make_error("could not download " + what + ": " + error));
        });
        return;
    }
    auto program = std::make_shared<core::Fd>(*helper);
    fetch("/proc/self/fd/" + std::to_string(program->get()), request, body_fd, std::move(progress), priority,
          [program, on_done = std::move(on_done)](Result<long> status) { on_done(std::move(status)); });
}

// What the helper wrote, at most `limit` bytes.
std::string read_back(int fd, std::uint64_t limit) {
    std::string out;
    (void)core::read_all_at(fd, 0, out, static_cast<std::size_t>(limit));
    return out;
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



// Keeps the running program beside the new one: a copy of exactly what runs
// (the file may have been replaced under it), readable and runnable by its
// owner alone, replacing any older kept copy. Gives its SHA-256.
Result<std::string> keep_running_version(const UpdateSettings& s, const struct stat& exe_st) {
    const std::filesystem::path exe(s.exe_path);
    core::Fd running(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!running) return make_error("cannot install the update: cannot read the running program: " + errno_text(errno));
    return core::copy_into_place(running.get(), exe.parent_path().string(), exe.filename().string(),
                                 core::kept_file_name(exe.filename().string()), 0700, std::nullopt,
                                 std::make_pair(exe_st.st_uid, exe_st.st_gid),
                                 "cannot install the update: cannot keep the running version");
}

// Takes the downloaded package the rest of the way: verified before anything
// else reads or moves it, made executable, on the disk; the running version
// kept and the trial start recorded; then renamed over the running program.
// On the worker thread: checking 256 MiB takes seconds.
Status verify_and_install(TempFile& tmp, const UpdateSettings& s, const UpdateInfo& update, mode_t mode) {
    const int fd = tmp.fd();
    core::UpdateState state = core::read_update_state(s.state_file);
    const auto offered = core::parse_semver(update.version);
    if (!offered) return make_error("the offered update version is not a semantic version");
    switch (core::judge_offer(*offered, s.running, state)) {
        case core::OfferVerdict::Offer: break;
        case core::OfferVerdict::NotNewer:
            return make_error("the update version " + offered->to_string() + " is not newer than " +
                              core::update_floor(s.running, state).to_string() +
                              ", which this computer has already had installed");
        case core::OfferVerdict::FailedHere:
            return make_error("the update version " + offered->to_string() + " could not start on this computer before");
    }
    {
        Mapping map(fd);
        if (!map.ok()) return make_error("could not read the downloaded update package: " + errno_text(errno));
        if (Status st = core::accept_package(map.bytes(), s.key, update.signature, update.version,
                                             core::update_floor(s.running, state));
            !st)
            return st;
    }
    if (fchmod(fd, mode) != 0)
        return make_error("cannot install the update: cannot make it executable: " + errno_text(errno));
    if (fsync(fd) != 0) return make_error("cannot install the update: cannot write it to disk: " + errno_text(errno));

    struct stat exe_st {};
    if (stat(s.exe_path.c_str(), &exe_st) != 0)
        return make_error("cannot install the update: the running program's file " + s.exe_path + " is gone");
    auto kept_hash = keep_running_version(s, exe_st);
    if (!kept_hash) return kept_hash.error();
    const std::filesystem::path exe(s.exe_path);
    const std::string kept = (exe.parent_path() / core::kept_file_name(exe.filename().string())).string();
    logging::info(kTarget, "kept " + s.running.to_string() + " as " + kept + " (SHA-256 " + *kept_hash + ")");

    // Recorded before the new program takes the old one's place: whatever
    // then stops the install, no trial names a program that is not there.
    state.trial = core::PendingTrial{s.running.to_string(), offered->to_string(), s.exe_path, kept, *kept_hash,
                                     static_cast<std::uint32_t>(exe_st.st_mode & 0777)};
    if (Status st = core::write_update_state(s.state_file, state); !st)
        return make_error("cannot install the update: cannot record its trial start: " + st.error().message);
    return tmp.commit(exe.filename().string(), s.exe_path);
}

template <class T>
void answer_later(std::function<void(T)> on_done, T value) {
    post_to_loop([on_done = std::move(on_done), value = std::move(value)]() mutable { on_done(std::move(value)); });
}

class UpdaterImpl final : public Updater {
public:
    UpdaterImpl(UpdateSettings settings, std::shared_ptr<FirstLoad> first_load, std::shared_ptr<bool> installing,
                std::shared_ptr<std::optional<std::string>> trial_due, std::shared_ptr<const TrialReporter> reporter)
        : s_(std::make_shared<const UpdateSettings>(std::move(settings))),
          first_load_(std::move(first_load)),
          installing_(std::move(installing)),
          trial_due_(std::move(trial_due)),
          reporter_(std::move(reporter)) {}

    void check(std::function<void(Result<UpdateCheck>)> on_done) override {
        check_loop_thread("Updater::check");
        auto job = std::make_shared<CheckJob>(CheckJob{s_, std::move(on_done), make_error("no update endpoint is configured")});
        first_load_->when_done([job] { try_endpoint(job, 0); });
    }

    void download_and_install(const UpdateInfo& update, UpdateProgress progress,
                              std::function<void(Status)> on_done) override {
        check_loop_thread("Updater::download_and_install");
        // One install at a time, whichever updater asks: two would download
        // twice and race to replace the same program.
        if (*installing_)
            return answer_later<Status>(std::move(on_done), make_error("an update is already being installed"));
        // Its own kept copy is the way back for this version: not replaced
        // before this version has proved itself.
        if (reporter_->on_trial())
            return answer_later<Status>(std::move(on_done),
                                        make_error("this version has only just been installed and is still starting; "
                                                   "try again in a minute"));
        // Free again once the install has answered, or its steps were dropped.
        *installing_ = true;
        auto busy = std::shared_ptr<bool>(installing_.get(), [held = installing_](bool* flag) { *flag = false; });
        on_done = [busy, done = std::move(on_done)](Status st) mutable {
            busy.reset();
            done(std::move(st));
        };
        const UpdateSettings& s = *s_;
        const auto offered = core::parse_semver(update.version);
        if (!offered) return answer_later<Status>(std::move(on_done), make_error("the offered update version is not a semantic version"));
        if (core::compare(*offered, s.running) <= 0)
            return answer_later<Status>(std::move(on_done),
                                        make_error("the update version " + offered->to_string() +
                                                   " is not newer than the running " + s.running.to_string()));
        if (s.exe_path.empty())
            return answer_later<Status>(std::move(on_done),
                                        make_error("cannot install the update: the running program's file is unknown"));
        struct stat exe_st {};
        if (stat(s.exe_path.c_str(), &exe_st) != 0 || !S_ISREG(exe_st.st_mode))
            return answer_later<Status>(std::move(on_done), make_error("cannot install the update: the running program's file " +
                                                                       s.exe_path + " is gone"));
        const std::filesystem::path exe(s.exe_path);

        // The folder is tried before the download, so a program that cannot be
        // replaced fails at once rather than after a long transfer.
        auto tmp = std::make_shared<TempFile>("cannot install the update");
        if (Status st = tmp->create(exe.parent_path().string(), exe.filename().string()); !st)
            return answer_later<Status>(std::move(on_done), st);

        // Executable for whoever could run the program it replaces; never set-id.
        const mode_t mode = (exe_st.st_mode & 0777) | S_IRUSR | S_IXUSR;
        const auto request = make_request(s, "the update package", "application/octet-stream", kPackageTimeoutMs,
                                          kMaxPackageSize, "256 MiB", update.url);
        run_helper(request, tmp->fd(), std::move(progress), FetchPriority::Normal,
                   [settings = s_, tmp, update, mode, trial_due = trial_due_,
                    on_done = std::move(on_done)](Result<long> status) {
                       if (!status) return on_done(status.error());
                       auto result = std::make_shared<Status>();
                       run_on_worker([settings, tmp, update, mode, result] {
                           *result = verify_and_install(*tmp, *settings, update, mode);
                       },
                                     [tmp, result, on_done, trial_due, version = update.version] {
                                         // The restart that follows starts it on trial.
                                         if (*result) *trial_due = version;
                                         on_done(*result);
                                     });
                   });
    }

private:
    struct CheckJob {
        std::shared_ptr<const UpdateSettings> s;
        std::function<void(Result<UpdateCheck>)> on_done;
        Error last;
    };

    // Endpoints in order; the first that answers decides.
    static void try_endpoint(std::shared_ptr<CheckJob> job, std::size_t i) {
        const UpdateSettings& s = *job->s;
        if (i >= s.endpoints.size()) return job->on_done(job->last);
        // The answer's body lands in memory the helper can write to.
        auto body = std::make_shared<core::Fd>(memfd_create("update-manifest", MFD_CLOEXEC));
        if (!*body) return job->on_done(make_error("could not download the update manifest: " + errno_text(errno)));
        const auto request = make_request(s, "the update manifest", "application/json", kManifestTimeoutMs,
                                          core::kMaxManifestSize, "1 MiB", s.endpoints[i]);
        run_helper(request, body->get(), nullptr, FetchPriority::Background, [job, i, body](Result<long> status) {
            if (!status) {
                job->last = status.error();
                return try_endpoint(job, i + 1);
            }
            if (*status == 204) return job->on_done(UpdateCheck{});
            const std::string text = read_back(body->get(), core::kMaxManifestSize);
            auto info = core::read_manifest(text, core::update_platform());
            if (!info) return job->on_done(info.error());
            judge(job, std::move(*info));
        });
    }

    // Against the floor and the versions that failed here, as recorded.
    static void judge(std::shared_ptr<CheckJob> job, UpdateInfo info) {
        auto state = std::make_shared<core::UpdateState>();
        run_on_worker([state, file = job->s->state_file] { *state = core::read_update_state(file); },
                      [job, state, info = std::move(info)] {
                          const auto offered = core::parse_semver(info.version);
                          UpdateCheck found;
                          switch (core::judge_offer(*offered, job->s->running, *state)) {
                              case core::OfferVerdict::Offer: found.update = info; break;
                              case core::OfferVerdict::NotNewer: break;
                              case core::OfferVerdict::FailedHere: found.failed_here = offered->to_string(); break;
                          }
                          job->on_done(std::move(found));
                      });
    }

    std::shared_ptr<const UpdateSettings> s_;
    std::shared_ptr<FirstLoad> first_load_;
    std::shared_ptr<bool> installing_;
    std::shared_ptr<std::optional<std::string>> trial_due_;
    std::shared_ptr<const TrialReporter> reporter_;
};

}  // namespace

Updates::Updates(Setup setup)
    : identity_(std::move(setup.identity)),
      settings_(std::make_unique<UpdateSettings>()),
      first_load_(std::make_shared<FirstLoad>()) {
    settings_->endpoints = std::move(setup.endpoints);
    settings_->trust = std::move(setup.trust);
    settings_->user_agent = identity_.package_name + "/" + identity_.version;
    settings_->exe_path = std::move(setup.exe_path);
    settings_->state_file = core::update_state_path(identity_).string();
    pubkey_ = std::move(setup.pubkey);
}

Updates::~Updates() = default;

void Updates::start() {
    reporter_->connect(identity_.identifier);
    take_note();
    // Tidied once the page is up, away from the event loop.
    if (!settings_->exe_path.empty())
        first_load_->when_done([exe = std::filesystem::path(settings_->exe_path)] {
            run_on_worker([exe] { remove_stale_files(exe); }, [] {});
        });
}

Result<std::unique_ptr<Updater>> Updates::updater() {
    if (settings_->endpoints.empty()) return make_error("no update endpoint is configured");
    for (const std::string& endpoint : settings_->endpoints) {
        if (core::has_userinfo(endpoint))
            return make_error("the update endpoint " + core::printable_url(endpoint) +
                              " has a user name or password in it");
    }
    auto key = core::parse_minisign_public_key(pubkey_);
    if (!key) return key.error();
    auto running = core::parse_semver(identity_.version);
    if (!running) return make_error("the running version " + identity_.version + " is not a semantic version");
    UpdateSettings s = *settings_;
    s.key = *key;
    s.running = std::move(*running);
    return std::unique_ptr<Updater>(
        std::make_unique<UpdaterImpl>(std::move(s), first_load_, installing_, trial_due_, reporter_));
}

std::optional<RolledBack> Updates::take_rolled_back() {
    auto taken = std::exchange(rolled_back_, std::nullopt);
    if (taken)
        run_on_worker([file = settings_->state_file] {
            core::UpdateState state = core::read_update_state(file);
            if (!state.note) return;
            state.note.reset();
            if (Status s = core::write_update_state(file, state); !s)
                logging::warn(kTarget, "could not clear the note of the restored version: " + s.error().message);
        }, [] {});
    return taken;
}

void Updates::first_load_done() { first_load_->done(); }

void Updates::restart(const RunningProgram& program) {
    if (*trial_due_) exec_trial_watcher(program, **trial_due_);
}

void Updates::exiting(bool clean_quit, bool restarting) {
    reporter_->exiting(clean_quit);
    // Installed here but never started (the page kept its window: Stay,
    // or the program ends some other way): the new version must not run
    // later without a watch, so the version it replaced goes back now and
    // the update is offered again.
    if (*trial_due_ && !restarting) put_back_unstarted(**trial_due_);
}

void Updates::put_back_unstarted(const std::string& installed) {
    core::UpdateState state = core::read_update_state(settings_->state_file);
    if (!state.trial || state.trial->to_version != installed) return;
    const core::PendingTrial t = *state.trial;
    const std::filesystem::path program(t.program);
    core::Fd kept(open(t.kept.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    Result<std::string> restored = make_error("");
    if (!kept || fstat(kept.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        restored = make_error("its kept copy " + t.kept + " cannot be read: " + core::errno_text(errno));
    } else {
        struct stat prog {};
        std::optional<std::pair<uid_t, gid_t>> owner;
        if (stat(t.program.c_str(), &prog) == 0) owner = std::make_pair(prog.st_uid, prog.st_gid);
        restored = core::copy_into_place(kept.get(), program.parent_path().string(), program.filename().string(),
                                         program.filename().string(), t.mode, t.kept_sha256, owner,
                                         "cannot put " + t.from_version + " back");
    }
    if (!restored) {
        // The trial stays recorded: the next start of the new version is
        // still judged as one.
        logging::error(kTarget, installed + " was installed but not started, and " + restored.error().message);
        return;
    }
    unlink(t.kept.c_str());
    state.trial.reset();
    if (Status w = core::write_update_state(settings_->state_file, state); !w)
        logging::warn(kTarget, "could not record that the update to " + installed +
                                   " was taken back: " + w.error().message);
    logging::info(kTarget, installed + " was installed but not started: " + t.from_version +
                               " is back in place, and the update is offered again");
}

// A version put back after a failed trial start tells the user once; a
// note meant for another version is not this one's to tell.
void Updates::take_note() {
    const core::UpdateState state = core::read_update_state(settings_->state_file);
    if (!state.note) return;
    const auto restored = core::parse_semver(state.note->restored_version);
    const auto running = core::parse_semver(identity_.version);
    if (restored && running && core::compare(*restored, *running) == 0)
        rolled_back_ = RolledBack{state.note->failed_version, state.note->restored_version};
}

void Updates::remove_stale_files(const std::filesystem::path& exe) {
    const std::string dir = exe.parent_path().string();
    for (const std::string& name : core::remove_stale_update_files(dir, exe.filename().string(), kStaleUpdateFile))
        logging::info(kTarget, "removed " + (exe.parent_path() / name).string() +
                                   ", left by an update that did not finish");
}

}  // namespace kiln::os
