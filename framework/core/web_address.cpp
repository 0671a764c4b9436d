// Addresses from outside the web view, in the web view's own serialised form.
#include <arpa/inet.h>

#include <charconv>
#include <string>
#include <vector>

#include "kiln/url.h"
#include "kiln/utf8.h"

namespace kiln {

namespace {

// Upper case digits, so that the escapes written here have one spelling.
constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII only and free of the locale: the bytes of a multi-byte UTF-8 character pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto seq = utf8::decode(text, at);
        if (!seq.code_point) return false;
        at += seq.length;
    }
    return true;
}

// The percent-encode sets a browser uses for each part of a special URL
// (C0 controls are refused before this).
enum class Part { Path, Query, Fragment };

// '%' is in none of the sets, so an escape already in the address goes through as it is: "%20"
// does not become "%2520". Bytes from 0x7f up are escaped in every part, which covers each byte of
// a non-ASCII character.
bool must_escape(unsigned char c, Part part) {
    if (c <= 0x20 || c >= 0x7f) return true;
    switch (part) {
        case Part::Path: return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
        case Part::Query: return c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case Part::Fragment: return c == '"' || c == '<' || c == '>' || c == '`';
    }
    return false;
}

// Works byte by byte, so one character can give several escapes: "é" is the bytes C3 A9 and comes
// out as "%C3%A9".
std::string escaped(std::string_view text, Part part) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (must_escape(c, part)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A '%' without two hex digits after it is kept as plain text: "100%" and "%zz" come out
// unchanged, while "%6D" gives 'm' (6 * 16 + 13 = 109).
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A browser takes an escaped dot in a dot segment for the dot itself, so "/a/%2E%2E/b" has to
// resolve to "/b" here as well.
bool single_dot(std::string_view s) { return s == "." || same_ignoring_case(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || same_ignoring_case(s, ".%2e") || same_ignoring_case(s, "%2e.") ||
           same_ignoring_case(s, "%2e%2e");
}

// The path's segments with the dot segments resolved, each escaped.
std::string canonical_path(std::string_view path, bool& climbed) {
    std::vector<std::string> segments;
    // The text after the authority always starts a segment.
    std::string_view rest = path.empty() ? std::string_view{} : path.substr(1);
    bool trailing_slash = false;
    for (;;) {
        // A backslash separates segments as a slash does; the result is joined with slashes alone.
        const auto slash = rest.find_first_of("/\\");
        const std::string_view segment = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        // ".." drops the segment before it. At the root there is nothing to drop, so the path
        // stays there and the caller is told: "/../a" gives "/a" with climbed set.
        if (double_dot(segment)) {
            if (segments.empty()) climbed = true;
            else segments.pop_back();
            // A dot segment at the end names a folder, so the result keeps a closing slash:
            // "/a/b/.." gives "/a/". The path "/a/b/" needs no flag, as its empty last segment is
            // pushed and brings the slash.
            trailing_slash = last;
        } else if (single_dot(segment)) {
            trailing_slash = last;
        } else {
            segments.push_back(escaped(segment, Part::Path));
            trailing_slash = false;
        }
        if (last) break;
        rest = rest.substr(slash + 1);
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    if (trailing_slash || out.empty()) out += "/";
    return out;
}

bool dotted_quad(std::string_view host) {
    int parts = 0;
    for (std::size_t at = 0;;) {
        const auto dot = host.find('.', at);
        const std::string_view part = host.substr(at, dot == std::string_view::npos ? host.size() - at : dot - at);
        // A leading zero is refused because browsers read such a part as octal: "010" would mean
        // 8. The limit of three digits also keeps value at 999 or less, so it cannot overflow.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        unsigned value = 0;
        for (const char c : part) {
            if (!is_digit(c)) return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    return parts == 4;
}

Result<std::string> canonical_host(std::string_view raw) {
    if (raw.empty()) return make_error("it names no host");
    if (raw.front() == '[') {
        if (raw.back() != ']') return make_error("its IPv6 host is not closed");
        // The front is '[' and the back is ']', so raw has at least two characters and size() - 2
        // cannot wrap. "[]" leaves an empty string, which inet_pton refuses.
        const std::string inner(raw.substr(1, raw.size() - 2));
        in6_addr addr{};
        char text[INET6_ADDRSTRLEN];
        // Reading the address and printing it again gives one spelling for equal addresses:
        // "0:0:0:0:0:0:0:1" becomes "::1".
        if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1 || inet_ntop(AF_INET6, &addr, text, sizeof text) == nullptr)
            return make_error("its IPv6 host is not valid");
        return "[" + std::string(text) + "]";
    }
    std::string host;
    // Decoding comes before the character test, so an escape is judged by what it stands for:
    // "%6D" is taken as 'm', while "%2F" becomes '/' and is refused. Non-ASCII names are refused
    // too; they must come in their "xn--" form.
    for (const char c : percent_decoded(raw)) {
        const char l = lower(c);
        if (!is_alpha(l) && !is_digit(l) && l != '-' && l != '_' && l != '.')
            return make_error("its host has characters a host name cannot have here");
        host += l;
    }
    // A browser reads a host whose last label is a number as an IPv4 address
    // in one of several forms; only the plain one is taken.
    std::string_view last = host;
    if (!last.empty() && last.back() == '.') last.remove_suffix(1);
    if (const auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
    // Only the first character of the last label is tested, so "1.2.3", "2130706433" and "0x7f.1"
    // all end here. So does "1.2.3.4.", because dotted_quad sees the host with its closing dot.
    if (!last.empty() && is_digit(last.front()) && !dotted_quad(host))
        return make_error("its host is a number in a form other than a.b.c.d");
    // A host of dots alone, such as "..", gets this far because its last label is empty.
    if (host.find_first_not_of('.') == std::string::npos) return make_error("it names no host");
    return host;
}

}  // namespace

// Cuts the text into scheme, fragment, query, authority and path, brings each into canonical form,
// and has parse_url read the joined result. The first part that cannot be taken ends the work with
// an error whose text continues a sentence about the address.
Result<WebAddress> canonical_web_address(std::string_view text) {
    // Spaces around a pasted address mean nothing.
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return make_error("it has control characters in it");
    // The escaping further down goes byte by byte and would turn a broken sequence into escapes
    // without noticing.
    if (!valid_utf8(text)) return make_error("it is not UTF-8 text");

    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return make_error("it is not an address");
    std::string scheme;
    for (const char c : text.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return make_error("it is not an address");
        scheme += lower(c);
    }
    // "localhost:8080" ends here, since "localhost" has the form of a scheme.
    if (scheme != "https" && scheme != "http") return make_error("it is not an https or http address");

    std::string_view rest = text.substr(colon + 1);
    std::optional<std::string_view> fragment;
    // The fragment is cut off before the query because a '?' after '#' belongs to the fragment:
    // "/a#b?c" has no query. The optionals tell an empty part from an absent one, so "/a?" keeps
    // its '?'.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::optional<std::string_view> query;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    // As a browser does for web addresses: any number of slashes or
    // backslashes before the host.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const auto end = rest.find_first_of("/\\");
    std::string_view authority = rest.substr(0, end);
    const std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

    // Only the authority is searched, so an '@' in the path or query is fine.
    if (authority.find('@') != std::string_view::npos) return make_error("it has a user name or password in it");
    std::string_view host_text = authority;
    std::string_view port_text;
    const auto close = authority.rfind(']');
    // A colon starts a port only after the closing bracket: "[::1]:8080" has port 8080, while
    // "[::1]" has none.
    if (const auto pc = authority.rfind(':'); pc != std::string_view::npos && (close == std::string_view::npos || pc > close)) {
        host_text = authority.substr(0, pc);
        port_text = authority.substr(pc + 1);
    }
    auto host = canonical_host(host_text);
    if (!host) return host.error();

    std::string serialized = scheme + "://" + *host;
    // "host:" counts as having no port.
    if (!port_text.empty()) {
        unsigned value = 0;
        // from_chars takes no sign or space for an unsigned value, and the test on p refuses text
        // after the digits, such as "80a".
        const auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc{} || p != port_text.data() + port_text.size() || value > 65535)
            return make_error("its port is not a number from 0 to 65535");
        if (value != (scheme == "https" ? 443u : 80u)) serialized += ":" + std::to_string(value);
    }
    WebAddress out;
    serialized += canonical_path(path, out.climbed_above_root);
    if (query) serialized += "?" + escaped(*query, Part::Query);
    if (fragment) serialized += "#" + escaped(*fragment, Part::Fragment);
    auto url = parse_url(serialized);
    if (!url) return url.error();
    out.url = std::move(*url);
    return out;
}

}  // namespace kiln
