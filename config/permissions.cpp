// The page permission table: what pages in the main window may call.
#include <string>
#include <vector>

#include "nibwright_config.h"

namespace nibwright::config {

std::vector<kiln::Grant> permission_grants() {
    // Remote content on the application host ("https://" + host, no path).
    const kiln::ContentRule app_pages{{app_address().origin}};
    auto grant = [&](std::string operation, std::vector<std::string> scope = {}) {
        return kiln::Grant{std::move(operation), {std::string(kMainWindowLabel)}, app_pages, std::move(scope)};
    };
    // The app's pages may make these six calls, nothing else.
    return {
        grant("notification.permission-state"),
        grant("notification.show"),
        grant("notification.request-permission"),
        grant("opener.open-url", {"https://*", "mailto:*"}),
        grant("webview.toggle-devtools"),
        grant("launcher.set-badge"),
    };
}

}  // namespace nibwright::config
