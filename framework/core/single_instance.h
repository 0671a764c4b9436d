#pragma once
// One running instance per user: a lock file (flock) and a Unix socket in a
// private per-user folder. Independent of any session bus.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiln/result.h"

namespace kiln::core {

class SingleInstance {
public:
    // Unresponsive: an instance holds the lock but did not take the launch
    // in time (stopped, or hung); this process must not run a second one.
    enum class Role { Primary, Secondary, Unresponsive };

    // What a launch hands to the running instance.
    struct Launch {
        std::vector<std::string> args;
        std::string cwd;
        // The launcher's permission to bring a window forward, when it gave
        // one: XDG_ACTIVATION_TOKEN (Wayland) and DESKTOP_STARTUP_ID (X11,
        // which also ends the launcher's busy cursor). Empty otherwise; the
        // running instance drops values that are not short printable text.
        std::string activation_token;
        std::string startup_id;
    };

    struct Acquired {
        Role role = Role::Primary;
        std::unique_ptr<SingleInstance> instance;  // Primary only
        std::string reason;                        // Unresponsive: what went wrong
        // Folders passed over on the way (a runtime folder that could not be
        // used), one sentence each.
        std::vector<std::string> notes;
    };

    // Primary: this process is now the one instance. Secondary: the running
    // instance has received args and cwd; the caller should exit with 0.
    // An error: the guard could be had in none of the folders.
    static Result<Acquired> acquire(const std::string& identifier, const Launch& launch);
    static Result<Acquired> acquire(const std::string& identifier, const std::vector<std::string>& args,
                                    const std::string& cwd);
    // Same, in the given folder instead of the default one (tests).
    static Result<Acquired> acquire_in(const std::filesystem::path& folder, const Launch& launch);
    static Result<Acquired> acquire_in(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                       const std::string& cwd);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    using LaunchCallback = std::function<void(Launch launch)>;
    // Starts delivering later launches to the callback, on a listener thread of its own.
    void listen(LaunchCallback on_launch);

    // The folders acquire tries, in order: $XDG_RUNTIME_DIR/<identifier>
    // when the runtime folder is set and safe, then a private folder under
    // the cache home, which also takes over when the guard cannot be had in
    // the runtime folder (read-only, full, not ours).
    static Result<std::vector<std::filesystem::path>> folders(const std::string& identifier);
    // The first of them.
    static Result<std::filesystem::path> default_folder(const std::string& identifier);

    struct Impl;

private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kiln::core
