#pragma once
// The operations pages call (window.kiln.invoke(name, args) in the app's own
// top documents): each registered by name with the permission it needs, as
// the framework's own are. The backend judges each call by the document that
// made it against the configured grants, then hands it to its operation,
// which answers with a JSON value or an error, at once or later.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/config.h"
#include "kiln/permissions.h"
#include "kiln/result.h"

namespace kiln {

// The framework's own operations, as pages, the registry and the permission
// table name them.
namespace page_operation {
inline constexpr char kOpenUrl[] = "opener.open-url";
inline constexpr char kToggleDevtools[] = "webview.toggle-devtools";
inline constexpr char kNotificationPermissionState[] = "notification.permission-state";
inline constexpr char kNotificationRequestPermission[] = "notification.request-permission";
inline constexpr char kNotificationShow[] = "notification.show";
inline constexpr char kLauncherSetBadge[] = "launcher.set-badge";
}  // namespace page_operation

// The answer to one call, given once (later answers change nothing). Copies
// share it. Dropped without an answer, the call fails.
class PageCallReply {
public:
    // Gets the answer, and whether a failure has been logged already.
    using Sink = std::function<void(Result<nlohmann::json> answer, bool logged)>;
    explicit PageCallReply(Sink sink);

    void answer(nlohmann::json value) const;
    void fail(std::string message) const;
    // A failure the operation has said in the log in its own way.
    void fail_logged(std::string message) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct PageCall {
    std::string operation;
    Caller caller;  // judged by the calling document
    nlohmann::json args;
    // The grant's argument patterns, for the operation to apply (scope_allows);
    // empty: none.
    std::vector<std::string> scope;
};

using PageCallHandler = std::function<void(const PageCall& call, PageCallReply reply)>;

class PageCallRegistry {
public:
    // Pages whose caller holds a grant of `permission` may call `name`. A
    // name registered again is replaced.
    void add(std::string name, std::string permission, PageCallHandler handler);
    bool has(std::string_view name) const;

    // Judges the call against `grants` and hands it to its operation; an
    // unknown operation, or a caller without the grant, is answered with an
    // error.
    void call(const std::vector<Grant>& grants, std::string name, Caller caller, nlohmann::json args,
              PageCallReply reply) const;

private:
    struct Operation {
        std::string permission;
        PageCallHandler handler;
    };
    std::map<std::string, Operation, std::less<>> operations_;
};

}  // namespace kiln
