// The page's context menu. WebKit's own offers Back, Forward, Stop and a
// Reload that reloads at once; here no item leaves the page behind the
// application's back:
// - Back, Forward and Stop go (a window has no history of its own to walk);
// - Reload becomes an item of ours that reports a ReloadRequested window
//   event, so the application can reload its way;
// - Inspect Element stays only where the shown document may open the
//   developer tools;
// - everything else stays as WebKit made it: editing, spelling, the link,
//   image and media items. Their loads meet the navigation handler, their
//   downloads the download handler, and "Open Link in New Window" arrives as
//   a new-window request.
#include <vector>

#include "gtk/internal.h"

namespace kiln::gtk {

namespace {

constexpr const char* kDevtools = page_operation::kToggleDevtools;

void on_reload_chosen(GSimpleAction*, GVariant*, gpointer data) {
    auto window = static_cast<std::weak_ptr<WindowImpl>*>(data)->lock();
    if (!window || !window->alive()) return;
    auto app = window->app();
    if (!app) return;
    WindowEvent event;
    event.kind = WindowEvent::Kind::ReloadRequested;
    static_cast<AppImpl&>(app.backend()).emit_window_event(window, event);
    if (!event.reload_prevented && window->alive()) (void)window->reload();
}

WebKitContextMenuItem* reload_item(WindowImpl& window) {
    GSimpleAction* action = g_simple_action_new("kiln-reload", nullptr);
    g_signal_connect_data(action, "activate", G_CALLBACK(on_reload_chosen),
                          new std::weak_ptr<WindowImpl>(window.weak_from_this()),
                          +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowImpl>*>(data); },
                          GConnectFlags(0));
    WebKitContextMenuItem* item = webkit_context_menu_item_new_from_gaction(G_ACTION(action), "_Reload", nullptr);
    g_object_unref(action);
    return item;
}

// No separator first, last or twice in a row once items are gone.
void tidy_separators(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuItem*> drop;
    WebKitContextMenuItem* last_kept = nullptr;
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        const bool separator = webkit_context_menu_item_is_separator(item);
        if (separator && (last_kept == nullptr || webkit_context_menu_item_is_separator(last_kept))) {
            drop.push_back(item);
            continue;
        }
        last_kept = item;
    }
    if (last_kept != nullptr && webkit_context_menu_item_is_separator(last_kept)) drop.push_back(last_kept);
    for (auto* item : drop) webkit_context_menu_remove(menu, item);
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
    auto window = static_cast<std::weak_ptr<WindowImpl>*>(data)->lock();
    if (!window || !window->alive()) return TRUE;
    auto app = window->app();
    const bool devtools =
        app && page_granted(static_cast<AppImpl&>(app.backend()), *window, kDevtools);

    std::vector<WebKitContextMenuItem*> drop;
    std::vector<std::pair<WebKitContextMenuItem*, guint>> reloads;
    guint position = 0;
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next, ++position) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
            case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
            case WEBKIT_CONTEXT_MENU_ACTION_STOP:
                drop.push_back(item);
                break;
            case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
                reloads.emplace_back(item, position);
                break;
            case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
                if (!devtools) drop.push_back(item);
                break;
            default:
                break;
        }
    }
    // Replaced in place, from the last, so the positions still hold.
    for (auto it = reloads.rbegin(); it != reloads.rend(); ++it) {
        webkit_context_menu_remove(menu, it->first);
        webkit_context_menu_insert(menu, reload_item(*window), static_cast<gint>(it->second));
    }
    for (auto* item : drop) webkit_context_menu_remove(menu, item);
    tidy_separators(menu);
    // Nothing left: no menu at all.
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

void attach_context_menu(WindowImpl& window) {
    g_signal_connect_data(window.web_view(), "context-menu", G_CALLBACK(on_context_menu),
                          new std::weak_ptr<WindowImpl>(window.weak_from_this()),
                          +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowImpl>*>(data); },
                          GConnectFlags(0));
}

}  // namespace kiln::gtk
