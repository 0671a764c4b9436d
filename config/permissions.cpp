// The page permission table: what pages in the main window may call.
#include <string>
#include <vector>

#include "kiln/page_calls.h"
#include "nibwright_config.h"

namespace nibwright::config {

std::vector<kiln::Grant> permission_grants() {
    namespace op = kiln::page_operation;
    // Remote content on the application host ("https://" + host, no path).
    const kiln::ContentRule app_pages{{app_address().origin}};
    auto grant = [&](std::string operation, std::vector<std::string> scope = {}) {
        return kiln::Grant{std::move(operation), {std::string(kMainWindowLabel)}, app_pages, std::move(scope)};
    };
    // The app's pages may make these six calls, nothing else.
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
