#pragma once
// The shell's fixed configuration. Compiled in; nothing here is read at run time.
#include <string>
#include <string_view>
#include <vector>

#include "kiln/config.h"
#include "kiln/image.h"
#include "kiln/url.h"
#include "nibwright/build_config.h"

namespace nibwright::config {

inline constexpr std::string_view kProductName = NIBWRIGHT_PRODUCT_NAME;
inline constexpr std::string_view kIdentifier = NIBWRIGHT_IDENTIFIER;
inline constexpr std::string_view kPackageName = NIBWRIGHT_PACKAGE_NAME;
// The About box's line; the packages take it from CMake themselves.
inline constexpr std::string_view kCopyright = NIBWRIGHT_COPYRIGHT;
// The scheme of the app's own links from other programs, without the colon.
inline constexpr std::string_view kLinkScheme = NIBWRIGHT_LINK_SCHEME;

// "https://" + application host (+ ":" + port in development builds) + "/".
// Read it through app_address().
inline constexpr std::string_view kAppUrl = NIBWRIGHT_APP_URL;
inline constexpr std::string_view kUpdateEndpoint = NIBWRIGHT_UPDATE_ENDPOINT;
inline constexpr std::string_view kUpdaterPubkey = NIBWRIGHT_UPDATER_PUBKEY;
inline constexpr std::string_view kWebsite = NIBWRIGHT_WEBSITE;

// The label of the window that shows the app: the shell's one window, and the
// one the page permission table grants to.
inline constexpr std::string_view kMainWindowLabel = "main";

// The application's address, parsed once: the one source of its URL, host
// and origin for navigation, permissions and the configuration. A build
// whose address does not parse stops at the first use (std::runtime_error).
struct AppAddress {
    kiln::Url url;
    std::string host;    // without the port
    std::string origin;  // as a page sees it: "https://" + host (+ ":" + port unless 443)
};
const AppAddress& app_address();

// The running version; each program build carries its own.
std::string_view version();

// The page permission table: the grants of the enabled permission sets.
std::vector<kiln::Grant> permission_grants();

// The size at which the default window icon is loaded: the desktop's own icon
// size, with 32 for a dimension it reports below 1.
kiln::IconSize icon_request_size(kiln::IconSize system);

// The whole configuration, default window icon included. Runs once, on the
// framework's configuration thread.
kiln::Config make();

}  // namespace nibwright::config
