#pragma once
// One https GET in a short-lived helper process (helper/fetch_helper.cpp), so
// that the shell never loads libcurl and its TLS library (about 3 MiB for the
// whole run). The helper is built with the framework and carried inside the
// program, so it always matches the program that runs it.
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kiln/updater.h"

namespace kiln::os {

// The helper's process name.
inline constexpr char kFetchHelperName[] = "kiln-fetch";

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
    // The proxy the request goes through, as curl names one (it may carry
    // credentials: never logged as it is); empty for none. fetch() fills it in.
    std::string proxy;

    nlohmann::json to_json() const;
    static std::optional<FetchRequest> from_json(const nlohmann::json& j);
};

// Background: a check nobody waits for, run on idle CPU time only.
enum class FetchPriority { Normal, Background };

// The proxy for the helper, from what the system's proxy resolver answers
// for an address (its first usable entry): empty for a direct connection.
// SOCKS 5 proxies resolve host names themselves, as they do for the web view.
Result<std::string> proxy_for_helper(const std::vector<std::string>& proxies);

// Runs the request in a child process started from `program` and returns at
// once. It goes through the proxy the web view would use for its address
// (the system's resolver: the desktop's settings or the proxy environment
// variables, with their exceptions), found without blocking first: the child is watched from the event loop (the default main context),
// its time limit is a timer. A successful answer's body is written to
// body_fd, which must stay open until on_done. Progress reports and on_done
// (the final HTTP status, or the error) run on the event loop, never during
// this call. The child starts with no signal blocked and every signal's
// default action, whatever the shell holds back.
void fetch(const std::string& program, const FetchRequest& request, int body_fd, UpdateProgress progress,
           FetchPriority priority, std::function<void(Result<long>)> on_done);

// The helper carried inside the program, as a file that can be run: a sealed
// in-memory file, open until the returned descriptor is closed.
Result<int> open_fetch_helper();

// The same for any program carried inside this one; `what` names it in errors.
Result<int> open_sealed_program(const std::uint8_t* data, std::size_t size, const char* name, const std::string& what);

}  // namespace kiln::os
