#include "core/main_frame_request.h"

#include <algorithm>

#include "kiln/url.h"

namespace kiln::core {

namespace {
bool web_scheme(std::string_view scheme) { return scheme == "https" || scheme == "http"; }
}  // namespace

bool is_main_frame_document(const OutgoingRequest& request) {
    // Fetch metadata names the destination outright where WebKit sends it.
    if (request.fetch_dest) return *request.fetch_dest == "document";
    // Elsewhere (plain http) the page's own address tells: a main-frame load
    // names its address before its first request, and each redirect of it
    // comes from the address the page names.
    return request.redirected_from ? *request.redirected_from == request.page_url
                                   : request.url == request.page_url;
}

std::vector<std::string> document_origins(const std::vector<std::string>& origins) {
    std::vector<std::string> out;
    for (const std::string& origin : origins) {
        auto url = parse_url(origin);
        if (!url || !web_scheme(url->scheme)) continue;
        std::string normal = origin_of(*url);
        if (!normal.empty() && std::find(out.begin(), out.end(), normal) == out.end()) out.push_back(std::move(normal));
    }
    return out;
}

bool may_send(const OutgoingRequest& request, const std::vector<std::string>& origins) {
    if (!is_main_frame_document(request)) return true;
    auto url = parse_url(request.url);
    if (!url) return false;
    // Other schemes never reach a server; the navigation handler judges them.
    if (!web_scheme(url->scheme)) return true;
    return std::find(origins.begin(), origins.end(), origin_of(*url)) != origins.end();
}

}  // namespace kiln::core
