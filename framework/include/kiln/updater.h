#pragma once
// The updater service: reads the release manifest, and downloads, verifies and
// installs a newer version of the program. An installed version starts on
// trial: it is watched from outside and, should it fail to start on this
// computer, the version it replaced is put back by itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kiln/result.h"

namespace kiln {

struct UpdateInfo {
    std::string version;                  // as the manifest gives it
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;                      // the package
    std::string signature;                // base64 of a minisign signature file
};

// What a check found.
struct UpdateCheck {
    // A newer version to offer.
    std::optional<UpdateInfo> update;
    // The newest version is one that could not start on this computer before:
    // it is not offered again (a later one is).
    std::optional<std::string> failed_here;
};

// A version that could not start on this computer, and the one put back.
struct RolledBack {
    std::string failed_version;
    std::string restored_version;
};

// Download progress: bytes so far, and the total when the server said it.
using UpdateProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// One updater, set up from the configuration. Both operations return at once
// and answer later, on the event loop; the updater may be dropped meanwhile.
class Updater {
public:
    virtual ~Updater() = default;
    virtual void check(std::function<void(Result<UpdateCheck>)> on_done) = 0;
    // Downloads, verifies against the configured public key and installs. The
    // restart that follows starts the new version on trial: it must show its
    // first window with its content (or the application's own page for an
    // address that cannot be reached) and go on running for a while, within a
    // time limit; a version that does not is ended, the kept previous version
    // is restored and started, and the failed one is never offered again.
    virtual void download_and_install(const UpdateInfo& update, UpdateProgress progress,
                                      std::function<void(Status)> on_done) = 0;
};

class UpdaterService {
public:
    virtual ~UpdaterService() = default;
    // Fails when the configuration lacks an endpoint or a usable public key.
    virtual Result<std::unique_ptr<Updater>> updater() = 0;
    // In the version that was just put back after a failed trial start, once:
    // what happened, for the user to be told. Taken, it is gone.
    virtual std::optional<RolledBack> take_rolled_back() { return std::nullopt; }
};

}  // namespace kiln
