#pragma once
// The permission check for calls that pages make into the framework.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/config.h"
#include "kiln/result.h"
#include "kiln/url.h"

namespace kiln {

// Who made a call, as the web view reports it.
struct Caller {
    std::string window;      // the calling window's label
    std::optional<Url> url;  // the calling page's address
};

// The grant that lets `caller` call `operation`, or an error saying why not.
// The grant's scope, if any, is for the operation to apply to its arguments.
Result<const Grant*> check_permission(const std::vector<Grant>& grants, std::string_view operation,
                                      const Caller& caller);

// A label pattern: literal text with '*' matching any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

// A URL pattern in its string form ("https://host[:port][/path][?search][#hash]"),
// read by the URL Pattern rules: a component the pattern leaves out matches
// anything, except the port, which then must be the default; '*' in a
// component matches any run of characters. Named groups and regular
// expressions are not supported: a pattern using them matches nothing.
bool url_pattern_matches(std::string_view pattern, const Url& url);

// An argument scope: true when `value` matches one of the patterns (literal
// text with '*' matching any run of characters), tried in order.
bool scope_allows(const std::vector<std::string>& scope, std::string_view value);

}  // namespace kiln
