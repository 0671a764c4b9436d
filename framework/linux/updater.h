#pragma once
// The updates of the running program on Linux: checks, installs, and the
// trial start that follows an install (update_trial.h). The backend's
// updater service (gtk/updater_service.cpp) sets it up from the
// configuration and tells it about the first window's first page load.
// Event loop only.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiln/config.h"
#include "kiln/updater.h"
#include "linux/update_trial.h"

namespace kiln::os {

struct UpdateSettings;
class FirstLoad;

class Updates final : public UpdaterService {
public:
    struct Setup {
        std::vector<std::string> endpoints;
        std::optional<TlsTrust> trust;
        std::string pubkey;  // base64 of a minisign public-key file
        Identity identity;   // the running version's
        std::string exe_path;
    };
    explicit Updates(Setup setup);
    ~Updates() override;

    // Before the loop: connects to a trial watcher, if this version is on
    // trial, and takes note of a version put back after a failed one.
    void start();

    // UpdaterService
    Result<std::unique_ptr<Updater>> updater() override;
    std::optional<RolledBack> take_rolled_back() override;

    // The first window's first page load has ended (finished or failed, or
    // its page's process gone): a check that waited goes ahead.
    void first_load_done();
    const std::shared_ptr<TrialReporter>& reporter() const { return reporter_; }

    // The restart after an install starts the new version on trial; returns
    // only when there is none due, or it could not.
    void restart(const RunningProgram& program);
    // The event loop has ended; `clean_quit`: with code 0, not restarting.
    void exiting(bool clean_quit, bool restarting);

private:
    void put_back_unstarted(const std::string& installed);
    void take_note();
    static void remove_stale_files(const std::filesystem::path& exe);

    Identity identity_;
    std::unique_ptr<UpdateSettings> settings_;
    std::string pubkey_;
    std::shared_ptr<FirstLoad> first_load_;
    std::shared_ptr<bool> installing_ = std::make_shared<bool>(false);
    std::shared_ptr<std::optional<std::string>> trial_due_ = std::make_shared<std::optional<std::string>>();
    std::shared_ptr<TrialReporter> reporter_ = std::make_shared<TrialReporter>();
    std::optional<RolledBack> rolled_back_;
};

}  // namespace kiln::os
