#pragma once
// One https GET in a child process: see fetch.cpp.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kiln/updater.h"

namespace kiln::gtk {

// The argument that makes the program the download helper (and nothing else).
inline constexpr char kFetchHelperArg[] = "--kiln-fetch-helper";

struct FetchRequest {
    std::string what;  // "the update manifest": the subject of error texts
    std::string accept;
    std::uint64_t timeout_ms = 0;
    std::uint64_t max_size = 0;
    std::string max_size_text;
    std::string url;
    std::string user_agent;
    // A certificate trusted for these hosts instead of the system's store.
    std::string trust_pem;
    std::vector<std::string> trust_hosts;

    nlohmann::json to_json() const;
    static std::optional<FetchRequest> from_json(const nlohmann::json& j);
};

// Background: a check nobody waits for, run on idle CPU time only.
enum class FetchPriority { Normal, Background };

// Runs the request in a child process started from `program`; a successful
// answer's body is written to body_fd. Returns the final HTTP status.
Result<long> fetch(const std::string& program, const FetchRequest& request, int body_fd,
                   const UpdateProgress* progress, FetchPriority priority = FetchPriority::Normal);

// The child's side; returns its exit code.
int run_fetch_helper();

}  // namespace kiln::gtk
