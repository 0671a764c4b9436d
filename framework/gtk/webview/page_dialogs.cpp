// What the window's page gate (core/page_dialogs.h) learns from the view.
//
// WebKitGTK tells neither the "print" signal nor a download whether the page
// had a user activation when it asked (2.50: the print operation and the
// download carry no gesture and no frame; only a navigation decision has
// webkit_navigation_action_is_user_gesture, and it names no frame either).
// So the activation is taken where the page cannot fake it: the user's own
// key presses, clicks and touches on the view, as GTK delivers them.
//
// A frame's download that began as the frame's document (an <iframe> whose
// address answers with an attachment) is known by its response decision,
// which tells the main frame's document from a frame's; those downloads are
// never the user's, whatever the user did on the view.
#include <chrono>
#include <deque>
#include <string>

#include "gtk/internal.h"

namespace kiln::gtk {

namespace {

constexpr const char* kFramesKey = "kiln-frame-documents";
// Enough for every frame of a page that loads many at once.
constexpr std::size_t kRemembered = 64;
constexpr auto kFrameMemory = std::chrono::seconds(30);

struct FrameDocument {
    std::string uri;
    std::chrono::steady_clock::time_point at;
};
using FrameDocuments = std::deque<FrameDocument>;

gboolean on_input(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* window = static_cast<WindowImpl*>(data);
    if (event->type == GDK_TOUCH_UPDATE || event->type == GDK_TOUCH_END || event->type == GDK_TOUCH_CANCEL)
        return FALSE;
    if (event->type == GDK_KEY_PRESS) {
        // A lone modifier or Escape is no activation, as in browsers; nor is
        // a key the window may take once the page leaves it, until the page
        // kept it (page_keys.cpp says so then).
        const guint key = event->key.keyval;
        if (event->key.is_modifier || key == GDK_KEY_Escape || window_key(&event->key)) return FALSE;
    }
    window->page_dialogs.user_input(std::chrono::steady_clock::now());
    return FALSE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    auto* frames = static_cast<FrameDocuments*>(g_object_get_data(G_OBJECT(view), kFramesKey));
    // A download knows the address it was asked for; after a redirect the
    // response names another.
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    for (const char* uri : {request != nullptr ? webkit_uri_request_get_uri(request) : nullptr,
                            response != nullptr ? webkit_uri_response_get_uri(response) : nullptr}) {
        if (uri == nullptr) continue;
        if (frames->size() >= kRemembered) frames->pop_front();
        frames->push_back({uri, std::chrono::steady_clock::now()});
    }
    return FALSE;  // only watching
}

}  // namespace

void attach_page_dialogs(WindowImpl& window) {
    WebKitWebView* view = window.web_view();
    g_object_set_data_full(G_OBJECT(view), kFramesKey, new FrameDocuments,
                           [](gpointer p) { delete static_cast<FrameDocuments*>(p); });
    for (const char* signal : {"key-press-event", "button-press-event", "touch-event"})
        g_signal_connect(view, signal, G_CALLBACK(on_input), &window);
    // After the navigation handler's own, which leaves frames' responses be.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

bool download_from_frame(WindowImpl& window, const std::string& uri) {
    WebKitWebView* view = window.web_view();
    auto* frames = view != nullptr ? static_cast<FrameDocuments*>(g_object_get_data(G_OBJECT(view), kFramesKey))
                                   : nullptr;
    if (frames == nullptr) return false;
    const auto now = std::chrono::steady_clock::now();
    bool found = false;
    for (auto it = frames->begin(); it != frames->end();) {
        if (it->uri == uri && now - it->at <= kFrameMemory) {
            found = true;
            it = frames->erase(it);
        } else {
            ++it;
        }
    }
    return found;
}

}  // namespace kiln::gtk
