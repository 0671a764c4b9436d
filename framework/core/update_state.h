#pragma once
// What the updater remembers between runs, in one small record beside the
// window state: the anti-rollback floor, the versions that could not start
// on this computer, the trial start of a version just installed, and the
// note a restored version shows once. Reading never throws: a part that is
// missing, malformed or hostile is left out (a trial with any doubtful field
// is no trial at all, so nothing is ever restored on a guess).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/semver.h"
#include "kiln/config.h"
#include "kiln/result.h"

namespace kiln::core {

// A version just installed, on trial until it has shown that it works.
struct PendingTrial {
    std::string from_version;  // the version that installed it, kept beside it
    std::string to_version;    // the installed one
    std::string program;       // the program's file (absolute)
    std::string kept;          // the kept copy of from_version (same folder)
    std::string kept_sha256;   // 64 lower-case hex digits, taken as it was kept
    std::uint32_t mode = 0;    // the program file's permission bits before the install

    bool operator==(const PendingTrial&) const = default;
};

// Told once by the restored version.
struct RollbackNote {
    std::string failed_version;
    std::string restored_version;
    std::string reason;  // for the log: "it exited with status 1"

    bool operator==(const RollbackNote&) const = default;
};

struct UpdateState {
    // The highest version this computer has committed to; none recorded: the
    // running version is the floor.
    std::optional<SemVer> floor;
    // Versions that failed their trial start here, oldest first.
    std::vector<SemVer> failed;
    std::optional<PendingTrial> trial;
    std::optional<RollbackNote> note;
};

// The most failed versions remembered; the oldest go first.
inline constexpr std::size_t kMaxFailedVersions = 32;
inline constexpr std::size_t kMaxUpdateStateSize = 64u << 10;

UpdateState parse_update_state(std::string_view text);
std::string serialize_update_state(const UpdateState& state);

// "<config home>/<identifier>/.update-state.json"
std::filesystem::path update_state_path(const Identity& identity);
// A missing, unreadable, oversized or non-regular file reads as an empty state.
UpdateState read_update_state(const std::filesystem::path& file);
// Through a temporary file, fsync and a rename; readable by this user only.
Status write_update_state(const std::filesystem::path& file, const UpdateState& state);

// ".<program file name>.previous": where the running version is kept.
std::string kept_file_name(std::string_view program_base);

// The version an update must be newer than: the running one, or the floor
// when that is higher.
SemVer update_floor(const SemVer& running, const UpdateState& state);

enum class OfferVerdict {
    Offer,
    NotNewer,    // not above the floor
    FailedHere,  // could not start on this computer before
};
OfferVerdict judge_offer(const SemVer& offered, const SemVer& running, const UpdateState& state);

// The trial's version showed that it works: the floor moves up to it (never
// down) and the trial ends.
void commit_trial(UpdateState& state, const SemVer& version);
// The trial's version failed: remembered as failed, the trial ends, and the
// floor stays where it was but never below the kept version it goes back to.
// With `restored`, the restored version gets the note to show.
void fail_trial(UpdateState& state, const SemVer& failed, const SemVer& kept, bool restored, std::string reason);

// Whether the text is 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);

}  // namespace kiln::core
