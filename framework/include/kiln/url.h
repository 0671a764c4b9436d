#pragma once
// A URL as the web view serialises it, split into the parts callers read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiln/result.h"

namespace kiln {

struct Url {
    std::string scheme;     // lower case, without ':'
    bool has_authority = false;
    std::string userinfo;   // "user:pass" as serialised, may be empty
    std::string host;       // without port; IPv6 keeps its brackets
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;     // without '?' and without the fragment
    std::optional<std::string> fragment;  // without '#'
    std::string serialized;               // the whole text, unchanged
};

// Splits an absolute URL that is already in serialised (canonical) form.
// It does not normalise: components are cut out of the text as it stands, so
// they never disagree with the serialisation they came from.
Result<Url> parse_url(std::string_view serialized);

// The origin of a URL with an authority, serialised as a page sees it
// ("https://host" or "https://host:8443"; a scheme's default port is left
// out). Empty for a URL without a host.
std::string origin_of(const Url& url);

// The address as a log line or a message may show it: user information
// replaced by "***", a query or fragment by "?…" or "#…", the whole cut to
// 200 bytes at most.
std::string printable_url(std::string_view url);

// An absolute https or http address from outside the web view (a command
// line, another program), brought to the form the web view serialises it in
// (see parse_url): scheme and host in lower case, the scheme's default port
// dropped, "." and ".." segments (also written %2e) resolved, backslashes in
// the path read as slashes, and the characters a URL cannot carry raw
// percent-encoded; existing percent-escapes are kept as they are.
// Refused: other schemes, control characters, text that is not UTF-8, a user
// name or password (nothing from outside should carry credentials into a
// request), a missing host, hosts with characters outside letters, digits,
// '-', '_' and '.' (international names included), numeric hosts other than
// the dotted quad, and bad ports.
struct WebAddress {
    Url url;
    // A ".." segment went past the root; browsers drop it silently.
    bool climbed_above_root = false;
};
Result<WebAddress> canonical_web_address(std::string_view text);

}  // namespace kiln
