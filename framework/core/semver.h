#pragma once
// Semantic versions (semver 2.0): parsing and precedence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiln::core {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers, in order
    std::string build;             // build metadata; no part of precedence

    std::string to_string() const;
};

// Strict: "1.2.3", "1.2.3-rc.1", "1.2.3+build.7". No leading "v", no leading
// zeros in numbers, no empty identifiers, no numbers beyond 64 bits.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: negative, zero or positive. Build metadata is ignored.
int compare(const SemVer& a, const SemVer& b);

}  // namespace kiln::core
