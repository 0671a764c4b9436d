// The web process extension: loaded by WebKit into each page's process. It
// stops a main-frame document request for another origin before the request
// is sent, and tells the window's view which address it stopped. The UI
// process's navigation decision cannot do this: it does not say which frame
// a navigation is for.
//
// It also tells the view which document's print() is being called, just
// before the view's "print" signal for it, which names no frame.
//
// Initialisation data (from web_extension.cpp): "(as)", the origins a
// main frame may load documents from (none: no such limit). Messages: see
// web_extension_protocol.h.
//
// Everything here runs on the page process's main thread, for every request
// and every document of every page: it must not throw past WebKit, nor crash
// on any address a page can make.
#include <webkit2/webkit-web-extension.h>

#include <optional>
#include <string>
#include <vector>

#include "core/main_frame_request.h"
#include "gtk/webview/web_extension_protocol.h"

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

// ---- printing ----

WebKitWebExtension* the_extension = nullptr;
guint64 documents = 0;

// Where a document's print() is.
struct PrintSite {
    guint64 page;
    guint64 frame;
    guint64 document;  // one number for each document the process has made
    bool main;
};

void tell_view(const PrintSite& site, const char* name) {
    WebKitWebPage* page = webkit_web_extension_get_page(the_extension, site.page);
    if (page == nullptr) return;
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(name, g_variant_new("(ttb)", site.frame, site.document, site.main)), nullptr,
        nullptr, nullptr);
}

// Run in the page's own world as each document's window object is made,
// before any script of the page: the document's print() reports each call
// of its own window's, before and after WebKit's. `report` is reachable from
// nowhere else, so a report always comes with a real call of print().
constexpr char kPrintWrapper[] = R"JS((report) => {
  "use strict";
  const self = window;
  const original = self.print;
  if (typeof original !== "function") return;
  const apply = Reflect.apply;
  const own = Object.getOwnPropertyDescriptor(self, "print");
  const d = own && "value" in own ? own : { writable: true, enumerable: true, configurable: true };
  const print = {
    print() {
      const mine = this === undefined || this === null || this === self;
      if (mine) report(false);
      try {
        return apply(original, this, arguments);
      } finally {
        if (mine) report(true);
      }
    },
  }.print;
  Object.defineProperty(self, "print",
                        { value: print, writable: d.writable, enumerable: d.enumerable, configurable: d.configurable });
})JS";

void on_print_report(gboolean returned, gpointer data) {
    tell_view(*static_cast<const PrintSite*>(data), returned ? kiln::gtk::kPrintReturned : kiln::gtk::kPrintCalled);
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    auto* site = new PrintSite{webkit_web_page_get_id(page), webkit_frame_get_id(frame), ++documents,
                               webkit_frame_is_main_frame(frame) != FALSE};
    JSCContext* context = webkit_frame_get_js_context(frame);
    JSCValue* wrap = jsc_context_evaluate(context, kPrintWrapper, -1);
    JSCValue* report =
        jsc_value_new_function(context, nullptr, G_CALLBACK(on_print_report), site,
                               [](gpointer p) { delete static_cast<PrintSite*>(p); }, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
    if (jsc_value_is_function(wrap)) {
        JSCValue* done = jsc_value_function_call(wrap, JSC_TYPE_VALUE, report, G_TYPE_NONE);
        g_clear_object(&done);
    }
    // A document that would not take the wrapper prints as before, unreported.
    jsc_context_clear_exception(context);
    g_object_unref(report);
    g_object_unref(wrap);
    g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_view_message), nullptr);
    if (allowed_origins != nullptr) g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* data) {
    auto* variant = const_cast<GVariant*>(data);
    if (variant != nullptr && g_variant_is_of_type(variant, G_VARIANT_TYPE("(as)"))) {
        GVariantIter* iter = nullptr;
        g_variant_get(variant, "(as)", &iter);
        std::vector<std::string> given;
        const char* origin = nullptr;
        while (g_variant_iter_loop(iter, "&s", &origin)) given.emplace_back(origin);
        g_variant_iter_free(iter);
        // Without a list there is nothing to keep to: every request goes as it would.
        auto origins = kiln::core::document_origins(given);
        if (!origins.empty()) allowed_origins = new std::vector<std::string>(std::move(origins));
    }
    the_extension = extension;
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
