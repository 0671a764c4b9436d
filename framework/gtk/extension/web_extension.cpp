// The web process extension: loaded by WebKit into each page's process, it
// stops a main-frame document request for another origin before the request
// is sent, and tells the window's view which address it stopped. The UI
// process's navigation decision cannot do this: it does not say which frame
// a navigation is for.
//
// Initialisation data (from web_extension_gtk.cpp): "(as)", the origins a
// main frame may load documents from. Sent to the view: a user message
// named kMainFrameRequestStopped with "(s)", the stopped request's address.
//
// Everything here runs on the page process's main thread, for every request
// of every page: it must not throw past WebKit, nor crash on any address a
// page can make.
#include <webkit2/webkit-web-extension.h>

#include <optional>
#include <string>
#include <vector>

#include "core/main_frame_request.h"
#include "gtk/web_extension_protocol.h"

namespace {

// Set once, before any page exists.
std::vector<std::string>* allowed_origins = nullptr;

std::optional<std::string_view> view_of(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string_view(text);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected_response,
                         gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr || allowed_origins == nullptr) return FALSE;
    try {
        SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
        const char* page_uri = webkit_web_page_get_uri(page);
        const kiln::core::OutgoingRequest outgoing{
            uri,
            view_of(headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr),
            page_uri != nullptr ? page_uri : "",
            view_of(redirected_response != nullptr ? webkit_uri_response_get_uri(redirected_response) : nullptr),
        };
        if (kiln::core::may_send(outgoing, *allowed_origins)) return FALSE;
    } catch (...) {
        // Only memory can run out here: a request that could not be judged
        // is not sent.
        return TRUE;
    }
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(kiln::gtk::kMainFrameRequestStopped, g_variant_new("(s)", uri)), nullptr,
        nullptr, nullptr);
    // A redirect's request is cancelled: the load fails as cancelled and the
    // page stays. A first request cancelled so would leave an empty document
    // in the page's place; it goes to an address WebKit cannot show instead,
    // which fails the load before any request, and the page stays too.
    if (redirected_response != nullptr) return TRUE;
    webkit_uri_request_set_uri(request, kiln::gtk::kStoppedUri);
    return FALSE;
}

gboolean on_view_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), kiln::gtk::kPageProbe) != 0) return FALSE;
    webkit_user_message_send_reply(message, webkit_user_message_new(kiln::gtk::kPageProbe, nullptr));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_view_message), nullptr);
    if (allowed_origins != nullptr) g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* data) {
    auto* origins = new std::vector<std::string>();
    auto* variant = const_cast<GVariant*>(data);
    if (variant != nullptr && g_variant_is_of_type(variant, G_VARIANT_TYPE("(as)"))) {
        GVariantIter* iter = nullptr;
        g_variant_get(variant, "(as)", &iter);
        std::vector<std::string> given;
        const char* origin = nullptr;
        while (g_variant_iter_loop(iter, "&s", &origin)) given.emplace_back(origin);
        g_variant_iter_free(iter);
        *origins = kiln::core::document_origins(given);
    }
    // Without a list there is nothing to keep to: every request goes as it would.
    if (origins->empty()) delete origins;
    else allowed_origins = origins;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
