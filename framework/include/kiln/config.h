#pragma once
// The application's fixed configuration, handed to the framework at build time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiln {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;   // reverse-domain; names the per-user folders
    std::string package_name;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file
};

// Content a grant applies to: remote pages whose address matches a pattern.
struct ContentRule {
    std::vector<std::string> url_patterns;
};

// One entry of the page permission table.
struct Grant {
    std::string operation;
    std::vector<std::string> windows;   // label patterns
    ContentRule content;
    std::vector<std::string> scope;     // allowed argument patterns; empty: no scope
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, not premultiplied
};

// Extra certificate trust, for development builds that talk to a local server.
struct TlsTrust {
    std::string ca_pem;              // one certificate, PEM
    std::vector<std::string> hosts;  // hosts it is trusted for (no port)
};

struct Config {
    Identity identity;
    std::string frontend_url;  // the page content's address
    std::vector<Grant> grants;  // the page permission table
    UpdaterSettings updater;
    std::optional<Image> default_window_icon;
    std::optional<TlsTrust> tls_trust;
    // The origins ("https://host" or "https://host:port") whose documents the
    // web views' main frames may load. A main-frame request for an http(s)
    // address of any other origin is stopped in the page's process before it
    // is sent, and the window's navigation handler is asked about the address
    // as a main-frame navigation (an Allow then loads nothing). Empty: no
    // such limit.
    std::vector<std::string> main_frame_origins;
};

}  // namespace kiln
