#pragma once
// Which requests of a page's process carry a main-frame document load, and
// whether such a load may leave for where it is going. Runs inside the page's
// process (gtk/extension/), before each request is sent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiln::core {

// A request as the page's process sees it just before sending it.
struct OutgoingRequest {
    std::string_view url;
    // Sec-Fetch-Dest as WebKit set it: "document" for a main-frame load,
    // "iframe", "image", "empty", ... for the rest. WebKit sets it only on
    // requests to https (potentially trustworthy) addresses.
    std::optional<std::string_view> fetch_dest;
    // The page's address: from the start of a main-frame load on, the
    // address that load asked for; it follows a redirect once that is taken.
    std::string_view page_url;
    // A redirect: the address of the response that sent the request here.
    std::optional<std::string_view> redirected_from;
};

bool is_main_frame_document(const OutgoingRequest& request);

// The origins a main frame may load documents from, written as a page sees
// them ("https://host" or "https://host:port"). Entries that are not an
// http(s) origin are dropped.
std::vector<std::string> document_origins(const std::vector<std::string>& origins);

// Whether the request may be sent: anything but a main-frame document load
// of an http(s) address outside `origins` (normalised by document_origins).
// An address that cannot be read is not sent.
bool may_send(const OutgoingRequest& request, const std::vector<std::string>& origins);

}  // namespace kiln::core
