#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "kiln/embedded.h"
#include "kiln/log.h"
#include "kiln/url.h"
#include "kiln/version_section.h"
#include "nibwright_config.h"

namespace embedded {
extern const File icon_group[];
extern const std::size_t icon_group_count;
extern const File dev_tls[];
extern const std::size_t dev_tls_count;
}  // namespace embedded

// The updater reads a downloaded program's version from this section.
KILN_EMBED_VERSION(NIBWRIGHT_BUILD_VERSION);

namespace nibwright::config {

std::string_view version() { return NIBWRIGHT_BUILD_VERSION; }

kiln::IconSize icon_request_size(kiln::IconSize system) {
    return {system.width < 1 ? 32 : system.width, system.height < 1 ? 32 : system.height};
}

namespace {

std::optional<kiln::Image> load_default_window_icon() {
    const kiln::IconSize size = icon_request_size(kiln::standard_icon_size());
    std::vector<kiln::EncodedImage> group;
    for (std::size_t i = 0; i < embedded::icon_group_count; ++i)
        group.push_back({embedded::icon_group[i].data, embedded::icon_group[i].size});
    auto icon = kiln::load_icon(group, size.width, size.height);
    if (!icon) {
        kiln::logging::warn("nibwright_lib",
                            "failed to load the default window icon from the application icon resource: " +
                                icon.error().message);
        return std::nullopt;
    }
    return std::move(*icon);
}

std::string host_of(std::string_view url) {
    auto parsed = kiln::parse_url(url);
    return parsed ? parsed->host : std::string();
}

}  // namespace

kiln::Config make() {
    kiln::Config c;
    c.identity.product_name = std::string(kProductName);
    c.identity.version = std::string(version());
    c.identity.identifier = std::string(kIdentifier);
    c.identity.package_name = std::string(kPackageName);
    c.frontend_url = app_address().url.serialized;
    // The main frame shows the app alone: no request of it goes anywhere else.
    c.main_frame_origins = {app_address().origin};
    c.grants = permission_grants();
    c.updater.endpoints = {std::string(kUpdateEndpoint)};
    c.updater.pubkey = std::string(kUpdaterPubkey);
    c.default_window_icon = load_default_window_icon();
    // Development builds trust their devserver's certificate for its hosts only.
    if (embedded::dev_tls_count > 0) {
        kiln::TlsTrust trust;
        trust.ca_pem.assign(reinterpret_cast<const char*>(embedded::dev_tls[0].data), embedded::dev_tls[0].size);
        for (const std::string& host : {app_address().host, host_of(kUpdateEndpoint)}) {
            if (!host.empty() && std::find(trust.hosts.begin(), trust.hosts.end(), host) == trust.hosts.end())
                trust.hosts.push_back(host);
        }
        c.tls_trust = std::move(trust);
    }
    return c;
}

}  // namespace nibwright::config
