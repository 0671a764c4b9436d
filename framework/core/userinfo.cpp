#include "core/userinfo.h"

#include "kiln/url.h"

namespace kiln::core {

namespace {

constexpr std::size_t kMaxPrintedUrl = 200;

struct Authority {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Where the host part would be read from: after the scheme and whatever
// slashes or backslashes follow it, up to the path, query or fragment. A
// backslash does not end it: some parsers read "host\@evil" as user "host\".
Authority authority_of(std::string_view url) {
    std::size_t at = 0;
    if (const auto colon = url.find(':'); colon != std::string_view::npos && colon > 0) {
        bool scheme = true;
        for (std::size_t i = 0; i < colon && scheme; ++i) {
            const char c = url[i];
            const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            scheme = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        }
        if (scheme) at = colon + 1;
    }
    while (at < url.size() && (url[at] == '/' || url[at] == '\\')) ++at;
    const auto end = url.find_first_of("/?#", at);
    return {at, end == std::string_view::npos ? url.size() : end};
}

}  // namespace

bool has_userinfo(std::string_view url) {
    const Authority a = authority_of(url);
    return url.substr(a.begin, a.end - a.begin).find('@') != std::string_view::npos;
}

std::string printable_url(std::string_view url) {
    const Authority a = authority_of(url);
    const auto last_at = url.substr(a.begin, a.end - a.begin).rfind('@');
    std::string out = last_at == std::string_view::npos
                          ? std::string(url.substr(0, a.end))
                          : std::string(url.substr(0, a.begin)) + "***" +
                                std::string(url.substr(a.begin + last_at, a.end - a.begin - last_at));
    const std::string_view rest = url.substr(a.end);
    const auto tail = rest.find_first_of("?#");
    out += rest.substr(0, tail);
    if (tail != std::string_view::npos) out += rest[tail] == '?' ? "?\u2026" : "#\u2026";
    // A manifest may name an address of nearly any length; an error text
    // must stay readable.
    if (out.size() > kMaxPrintedUrl) {
        std::size_t cut = kMaxPrintedUrl;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out = out.substr(0, cut) + "\u2026";
    }
    return out;
}

}  // namespace kiln::core

namespace kiln {
std::string printable_url(std::string_view url) { return core::printable_url(url); }
}  // namespace kiln
