#pragma once
// The trial start of an installed version on Linux (see kiln/updater.h).
//
// At the restart after an install, the running program turns into the trial
// watcher (helper/trial_watcher.cpp): a small program carried inside it and
// run from a sealed in-memory file, in the same process, so launchers, the
// session and a terminal still see one process with one id. The watcher is
// the old version's code, never the new one's. It starts the new version as
// its child, learns how that one ends (exit status or signal) and reads what
// it reports over a socket in the per-user runtime folder named after the
// watcher's process id. It commits the update once the new version is
// healthy, and otherwise ends it, restores the kept copy and starts that.
#include <sys/types.h>

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kiln/config.h"

namespace kiln::os {

inline constexpr char kTrialWatcherName[] = "kiln-trial";

// What the old program hands its watcher (JSON, through an in-memory file
// that survives the exec).
struct TrialJob {
    std::string program;                // the program's file, now the new version
    std::vector<std::string> argv;      // as the program was started
    std::string product_name;           // for the log file's name and the user's messages
    std::string identifier;             // the per-user folders
    std::string running_version;        // the watcher's own, kept beside the program
    std::string trial_version;          // the one on trial
    std::string state_file;             // the updater's record
    std::string socket_path;            // where the new version reports

    nlohmann::json to_json() const;
    static std::optional<TrialJob> from_json(const nlohmann::json& j);
};

// "update-trial-<pid>": the watcher's socket, in the runtime folder.
std::string trial_socket_name(pid_t watcher);

// The running program, as its watcher needs to know it.
struct RunningProgram {
    std::string exe_path;           // kept from the start (see the restart)
    std::vector<std::string> argv;  // as it was started
    Identity identity;
};

// Turns this process into the watcher of the new version's trial start.
// Returns only when it could not (the reason is logged); the caller then
// restarts the plain way.
void exec_trial_watcher(const RunningProgram& program, const std::string& trial_version);

// The new version's side of its trial start: once connected to its watcher,
// it reports when its first window is shown with its content up, when its
// main loop has gone on running for a while after that, and a quit the
// usual way. What the window shows is told by whoever watches it (the
// backend's window, see gtk/update_trial_window.cpp). Event loop only.
class TrialReporter {
public:
    TrialReporter();
    ~TrialReporter();
    TrialReporter(const TrialReporter&) = delete;
    TrialReporter& operator=(const TrialReporter&) = delete;

    // Connects when this process's parent is a trial watcher (its socket is
    // in the runtime folder, and the peer is the parent). Before the loop.
    void connect(const std::string& identifier);
    // Watched, and not yet healthy.
    bool on_trial() const;
    // The first window, once: whether it is to be watched at all.
    bool take_window();
    // That window is on the screen (or is to start hidden).
    void window_shown();
    // Its content is up: the app's own page, or its own page for an
    // address that cannot be reached.
    void content_shown();
    // The event loop has ended; `clean_quit`: with code 0, not restarting.
    void exiting(bool clean_quit);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kiln::os
