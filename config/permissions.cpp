// The page permission table: what pages in the main window may call.
#include <string>
#include <vector>

#include "kiln/page_calls.h"
#include "nibwright_config.h"

namespace nibwright::config {

std::vector<kiln::Grant> permission_grants() {
    namespace op = kiln::page_operation;
    // Remote content on the application host ("https://" + host, no path).
    const kiln::ContentRule app_pages{kiln::ContentRule::Kind::Remote, {app_address().origin}};
    auto grant = [&](std::string operation, std::vector<std::string> scope = {}) {
        return kiln::Grant{std::move(operation), {"main"}, {}, app_pages, std::move(scope)};
    };
    // The "default" set grants nothing; "remote-app" grants these six.
    return {
        grant(op::kNotificationPermissionState),
        grant(op::kNotificationShow),
        grant(op::kNotificationRequestPermission),
        grant(op::kOpenUrl, {"https://*", "mailto:*"}),
        grant(op::kToggleDevtools),
        grant(op::kLauncherSetBadge),
    };
}

}  // namespace nibwright::config
