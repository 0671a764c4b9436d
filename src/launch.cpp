#include "launch.h"

#include <utility>

#include "flush.h"
#include "kiln/log.h"
#include "kiln/url.h"
#include "kiln/utf8.h"
#include "navigation.h"
#include "nibwright_config.h"
#include "page.h"

namespace nibwright {

namespace {

// Far longer than any link a program hands over.
constexpr std::size_t kMaxArgument = 8192;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme, lower-cased, when the argument starts with one.
std::optional<std::string> scheme_of(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
    std::string scheme;
    for (const char c : text.substr(0, colon)) {
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return scheme;
}

LaunchAddress refused(std::string why) { return {std::nullopt, std::move(why)}; }

// The argument as a log line may show it: credentials, queries and
// fragments hidden, cut short, and bytes that are not UTF-8 replaced.
std::string shown(std::string_view argument) {
    const std::string printable = kiln::printable_url(argument);
    std::string out;
    for (std::size_t at = 0; at < printable.size();) {
        const auto seq = kiln::utf8::decode(printable, at);
        out += seq.code_point ? printable.substr(at, seq.length) : std::string("\uFFFD");
        at += seq.length;
    }
    return out;
}

}  // namespace

LaunchAddress judge_launch_argument(std::string_view argument, std::string_view app_origin,
                                    std::string_view link_scheme) {
    if (argument.empty()) return refused("it is empty");
    if (argument.size() > kMaxArgument) return refused("it is too long to be an address");
    if (argument.front() == '-') return refused("it is an option, and the program takes none");
    const auto scheme = scheme_of(argument);
    if (!scheme) return refused("it is not an address (a file name, say)");

    std::string candidate;
    if (*scheme == link_scheme) {
        // What follows the scheme and its slashes is the path: the part that
        // looks like a host is the path's first segment.
        std::string_view rest = argument.substr(scheme->size() + 1);
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        const std::string_view first = rest.substr(0, rest.find_first_of("/\\?#"));
        if (first.find_first_of("@:") != std::string_view::npos)
            return refused("a link of the app names no user and no port");
        candidate = std::string(app_origin) + "/" + std::string(rest);
    } else if (*scheme == "https") {
        candidate = std::string(argument);
    } else {
        return refused("only " + std::string(link_scheme) + ": links and https addresses of the app are opened");
    }

    auto address = kiln::canonical_web_address(candidate);
    if (!address) return refused(address.error().message);
    if (address->climbed_above_root) return refused("it climbs above the app's root");
    switch (decide_navigation(address->url, app_origin, Frame::Main).outcome) {
        case NavigationOutcome::Allow:
            return {address->url.serialized, {}};
        case NavigationOutcome::Acknowledge:
            return refused("it is the address of the page's own acknowledgment");
        case NavigationOutcome::OpenExternally:
        case NavigationOutcome::Refuse:
            break;
    }
    return refused("it is not an address of the app (" + std::string(app_origin) + ")");
}

std::optional<std::string> launch_address(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    if (arguments.size() > 1) {
        kiln::logging::warn(kLibTarget, "refused the command line: it takes one address at most, and was given " +
                                            std::to_string(arguments.size()) + " arguments");
        return std::nullopt;
    }
    const LaunchAddress judged =
        judge_launch_argument(arguments.front(), config::app_address().origin, config::kLinkScheme);
    if (!judged.url) {
        kiln::logging::warn(kLibTarget,
                            "refused to open \"" + shown(arguments.front()) + "\" from the command line: " + judged.refusal);
        return std::nullopt;
    }
    kiln::logging::info(kLibTarget, "opening " + kiln::printable_url(*judged.url) + ", as the command line asks");
    return judged.url;
}

void open_later_launch(const kiln::AppHandle& app, std::vector<std::string> args) {
    // The first is the program's own name.
    if (!args.empty()) args.erase(args.begin());
    const auto url = launch_address(args);
    show_main_window(app);
    // The address takes the page's place: the page saves first.
    if (url) flush::request_load(app, *url);
}

}  // namespace nibwright
