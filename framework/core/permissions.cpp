#include "kiln/permissions.h"

#include <algorithm>

namespace kiln {

namespace {

// '*' matches any run of characters; everything else is literal.
bool glob(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string lower(std::string_view s) {
    std::string out(s);
    // ASCII only: std::tolower follows the locale, and Turkish keeps "I" as it is.
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    return out;
}

struct PatternParts {
    std::string protocol, hostname, port;
    std::optional<std::string> username, password, pathname, search, hash;
};

std::optional<PatternParts> split_pattern(std::string_view pattern) {
    PatternParts parts;
    const auto sep = pattern.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    parts.protocol = lower(pattern.substr(0, sep));
    std::string_view rest = pattern.substr(sep + 3);
    if (const auto h = rest.find('#'); h != std::string_view::npos) {
        parts.hash = std::string(rest.substr(h + 1));
        rest = rest.substr(0, h);
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        parts.search = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) parts.pathname = std::string(rest.substr(slash));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const auto colon = userinfo.find(':');
        parts.username = std::string(userinfo.substr(0, colon));
        parts.password = colon == std::string_view::npos ? std::string("*") : std::string(userinfo.substr(colon + 1));
    }
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.hostname = lower(authority.substr(0, close + 1));
        authority = authority.substr(close + 1);
        if (!authority.empty()) {
            if (authority.front() != ':') return std::nullopt;
            parts.port = std::string(authority.substr(1));
        }
    } else {
        const auto colon = authority.find(':');
        parts.hostname = lower(authority.substr(0, colon));
        if (colon != std::string_view::npos) parts.port = std::string(authority.substr(colon + 1));
    }
    // Groups and regular expressions are beyond the forms supported here.
    for (const std::string* component : {&parts.protocol, &parts.hostname, &parts.port}) {
        if (component->find_first_of(":(){}+\\") != std::string::npos) return std::nullopt;
    }
    for (const auto* component : {&parts.pathname, &parts.search, &parts.hash, &parts.username, &parts.password}) {
        if (*component && (*component)->find_first_of("(){}\\") != std::string::npos) return std::nullopt;
        if (*component && (*component)->find(':') != std::string::npos && component == &parts.pathname)
            return std::nullopt;
    }
    if (parts.hostname.empty()) return std::nullopt;
    return parts;
}

std::string default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "ftp") return "21";
    return {};
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) { return glob(pattern, label); }

bool scope_allows(const std::vector<std::string>& scope, std::string_view value) {
    return std::any_of(scope.begin(), scope.end(), [&](const std::string& p) { return glob(p, value); });
}

bool url_pattern_matches(std::string_view pattern, const Url& url) {
    const auto parts = split_pattern(pattern);
    if (!parts || !url.has_authority) return false;
    if (!glob(parts->protocol, url.scheme)) return false;
    if (!glob(parts->hostname, url.host)) return false;
    // A port left out must be the default one: the URL carries none.
    std::string port = url.port ? std::to_string(*url.port) : std::string();
    if (port == default_port(url.scheme)) port.clear();
    std::string want = parts->port;
    if (want == default_port(parts->protocol)) want.clear();
    if (!glob(want, port)) return false;
    std::string user, pass;
    if (const auto colon = url.userinfo.find(':'); colon != std::string::npos) {
        user = url.userinfo.substr(0, colon);
        pass = url.userinfo.substr(colon + 1);
    } else {
        user = url.userinfo;
    }
    auto component = [](const std::optional<std::string>& p, const std::string& value) {
        return !p || glob(*p, value);
    };
    return component(parts->username, user) && component(parts->password, pass) &&
           component(parts->pathname, url.path) && component(parts->search, url.query.value_or("")) &&
           component(parts->hash, url.fragment.value_or(""));
}

Result<const Grant*> check_permission(const std::vector<Grant>& grants, std::string_view operation,
                                      const Caller& caller) {
    for (const Grant& grant : grants) {
        if (grant.operation != operation) continue;
        const bool window_ok = std::any_of(grant.windows.begin(), grant.windows.end(),
                                           [&](const std::string& p) { return label_matches(p, caller.window); });
        if (!window_ok) continue;
        if (!caller.url) continue;
        const bool url_ok = std::any_of(grant.content.url_patterns.begin(), grant.content.url_patterns.end(),
                                        [&](const std::string& p) { return url_pattern_matches(p, *caller.url); });
        if (!url_ok) continue;
        return &grant;
    }
    return make_error(std::string(operation) + " is not allowed here");
}

}  // namespace kiln
