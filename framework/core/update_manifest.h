#pragma once
// The updater's pure parts: reading a release manifest, deciding whether it
// offers an update, and accepting a downloaded package.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/minisign.h"
#include "core/semver.h"
#include "kiln/result.h"
#include "kiln/updater.h"

namespace kiln::core {

inline constexpr std::size_t kMaxManifestSize = 1u << 20;

// The manifest's key for this system: "<system>-<processor>", e.g. "linux-x86_64".
std::string update_platform();

// "version" (a semantic version), optional "notes" and "pub_date", and "url"
// (https) and "signature" from "platforms"[platform] or else the top level.
Result<UpdateInfo> read_manifest(std::string_view body, std::string_view platform);

// The manifest's update when it is newer than the running version; nothing
// when it is not.
Result<std::optional<UpdateInfo>> judge_manifest(std::string_view body, std::string_view platform,
                                                 const SemVer& running);

// A downloaded package may be installed only when its signature holds and the
// version it carries inside (the version section of the executable, read from
// the verified bytes) is the offered one and newer than the running one: the
// manifest is not signed, so its "version" alone proves nothing.
Status accept_package(std::span<const std::uint8_t> package, const MinisignKey& key, std::string_view signature,
                      std::string_view offered_version, const SemVer& running);

}  // namespace kiln::core
