// Keys go to the page first, as in a browser: a key of the window's own
// (a menu accelerator, the zoom keys, the menu bar's F10, a bar's mnemonic)
// acts only when the page leaves it, that is when its keydown handler does
// not call preventDefault (nor is the key text input or an editing command).
// The menu's commands marked to act before the page (Quit, say) are the
// exception.
//
// Measured on this stack (WebKitGTK 2.50, GTK 3.24): GtkWindow's own key
// handling activates accelerators and mnemonics before the focused widget
// sees the key, so a menu key never reached the page. The web view hands a
// key press to the page and answers "handled" at once; when the page leaves
// the key, WebKit delivers that very event to the window again
// (gtk_main_do_event), and the view, seeing it the second time, declines it
// (a flag of its own, spent by that second look). Key releases never come
// back. So the window's handler, first on each press while the focus is in
// the view, gives the key to the view; a key the view declines is one the
// page has left, and only then does the window take its turn, in GTK's own
// order: accelerators, mnemonics and F10, then the window's key bindings.
//
// Two more cases:
// - a key may come back after the focus has left the view (the key before
//   it opened the find bar). The view must still see it, or it would spend
//   its flag on the next key it gets and decline that one, which the page
//   would then never see; so the presses handed to the page are remembered
//   for a while, and one that comes back is shown to the view first.
// - a page that does not answer never hands a key back. A key of the
//   window's that was handed to it is acted on when WebKit reports the page
//   unresponsive (about 3 s after input reached a hung page), unless the
//   page answered a probe sent right after the key; while the page does not
//   answer, such keys act at once, before the page.
// Such a key is the user's input to the page (for the page's own print and
// download requests, page_dialogs.cpp) only once the page has kept it:
// the probe came back, the key did not.
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "gtk/internal.h"

namespace kiln::gtk {

namespace {

// Ends the probe script's run and drops its result: any answer, an error
// too, says the page's process took the key in.
void finish_probe(GObject* view, GAsyncResult* result) {
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    g_clear_error(&error);
}

constexpr const char* kKey = "kiln-page-keys";
constexpr const char* kProbeWorld = "kiln-key-probe";
constexpr std::size_t kRemembered = 32;
// Far longer than a page that answers at all takes to hand a key back.
constexpr gint64 kMemoryUs = 10 * G_USEC_PER_SEC;

// The same press: WebKit hands back a copy of the event it was given.
bool same_press(const GdkEventKey* a, const GdkEventKey* b) {
    return a->type == b->type && a->time == b->time && a->keyval == b->keyval && a->state == b->state &&
           a->hardware_keycode == b->hardware_keycode && a->group == b->group;
}

struct SentKey {
    GdkEvent* event = nullptr;  // a copy, owned
    gint64 at = 0;
    std::chrono::steady_clock::time_point pressed;
    unsigned id = 0;
    bool answered = false;  // the page answered a probe sent after it
    bool acted = false;     // the window acted on it without the page's answer
};

struct ProbeData {
    std::weak_ptr<WindowImpl> window;
    unsigned id;
};

class PageKeys {
public:
    explicit PageKeys(WindowImpl& window) : window_(window.weak_from_this()) {}
    ~PageKeys() {
        for (SentKey& key : sent_) gdk_event_free(key.event);
    }
    PageKeys(const PageKeys&) = delete;
    PageKeys& operator=(const PageKeys&) = delete;

    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* self = static_cast<PageKeys*>(data);
        auto window = self->window_.lock();
        if (!window || !window->alive() || window->web_view() == nullptr) return FALSE;
        GtkWindow* win = window->gtk_window();
        GtkWidget* view = GTK_WIDGET(window->web_view());
        std::optional<SentKey> back = self->take(event);

        if (gtk_window_get_focus(win) != view) {
            if (!back) return window->zoom_key(event) ? TRUE : FALSE;  // else GTK's own way
            // Back from the page with the focus elsewhere: the view sees it
            // (and declines it), then the window has its turn.
            gtk_widget_event(view, reinterpret_cast<GdkEvent*>(event));
            if (!back->acted && window->alive()) take_turn(*window, event, false);
            gdk_event_free(back->event);
            return TRUE;
        }
        const bool acted = back && back->acted;
        if (back) gdk_event_free(back->event);

        if (!back) {
            if (auto command = menu_command_before_page(win, event)) {
                gtk_widget_activate(command->item);
                return TRUE;
            }
            // A page that does not answer now would not hand the key back.
            if (window_key(event) && !webkit_web_view_get_is_web_process_responsive(window->web_view()) &&
                take_turn(*window, event, false))
                return TRUE;
        }
        if (gtk_window_propagate_key_event(win, event)) {
            // The page has it now.
            if (window->alive()) self->remember(*window, event);
            return TRUE;
        }
        // The page left it, or the view took no keys at all.
        if (!acted && window->alive()) take_turn(*window, event, true);
        return TRUE;
    }

    static void on_responsive(GObject* view, GParamSpec*, gpointer data) {
        auto* self = static_cast<PageKeys*>(data);
        if (webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view))) return;
        // The window's keys that the page took and has not answered for.
        std::vector<GdkEvent*> due;
        for (SentKey& key : self->sent_) {
            if (key.acted || key.answered || !window_key(&key.event->key)) continue;
            key.acted = true;
            due.push_back(gdk_event_copy(key.event));
        }
        // Copies: an action may reach back in here.
        for (GdkEvent* event : due) {
            auto window = self->window_.lock();
            if (window && window->alive()) take_turn(*window, &event->key, false);
            gdk_event_free(event);
        }
    }

private:
    // The window's turn: its zoom keys, the find bar's keys, then what
    // GtkWindow would have done but for the page (accelerators, mnemonics,
    // the menu bar's key; its key bindings too when `bindings`).
    static bool take_turn(WindowImpl& window, GdkEventKey* event, bool bindings) {
        if (window.zoom_key(event)) return true;
        if (find_bar_key(window, event)) return true;
        GtkWindow* win = window.gtk_window();
        if (gtk_window_activate_key(win, event)) return true;
        return bindings && window.alive() && gtk_bindings_activate_event(G_OBJECT(win), event);
    }

    std::optional<SentKey> take(const GdkEventKey* event) {
        for (auto it = sent_.begin(); it != sent_.end(); ++it) {
            if (!same_press(&it->event->key, event)) continue;
            SentKey key = *it;
            sent_.erase(it);
            return key;
        }
        return std::nullopt;
    }

    void remember(WindowImpl& window, const GdkEventKey* event) {
        // Without a time two presses of the same key cannot be told apart.
        if (event->time == 0) return;
        const gint64 now = g_get_monotonic_time();
        while (!sent_.empty() && (sent_.size() >= kRemembered || now - sent_.front().at > kMemoryUs)) {
            gdk_event_free(sent_.front().event);
            sent_.pop_front();
        }
        SentKey key;
        key.event = gdk_event_copy(reinterpret_cast<const GdkEvent*>(event));
        key.at = now;
        key.pressed = std::chrono::steady_clock::now();
        key.id = ++next_id_;
        sent_.push_back(key);
        if (!window_key(event)) return;
        // Answered after the key: the page took the key in and did what it would.
        webkit_web_view_evaluate_javascript(window.web_view(), "0", -1, kProbeWorld, nullptr, nullptr, on_probe_answer,
                                            new ProbeData{window_, key.id});
    }

    static void on_probe_answer(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ProbeData> probe(static_cast<ProbeData*>(data));
        finish_probe(source, result);
        auto window = probe->window.lock();
        if (!window || !window->alive()) return;
        auto* self = static_cast<PageKeys*>(g_object_get_data(G_OBJECT(window->gtk_window()), kKey));
        if (self == nullptr) return;
        for (SentKey& key : self->sent_) {
            if (key.id != probe->id) continue;
            key.answered = true;
            // Still not back: the page kept it.
            window->page_dialogs.user_input(key.pressed);
        }
    }

    std::weak_ptr<WindowImpl> window_;
    std::deque<SentKey> sent_;
    unsigned next_id_ = 0;
};

}  // namespace

bool window_key(const GdkEventKey* event) {
    if (event->is_modifier) return false;
    if ((event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0) return true;
    return event->keyval >= GDK_KEY_F1 && event->keyval <= GDK_KEY_F35;
}

void attach_page_keys(WindowImpl& window) {
    auto* keys = new PageKeys(window);
    GtkWindow* win = window.gtk_window();
    g_object_set_data_full(G_OBJECT(win), kKey, keys, [](gpointer p) { delete static_cast<PageKeys*>(p); });
    // First of the window's handlers: before GtkWindow's own, which would
    // activate accelerators before the page saw the key.
    g_signal_connect(win, "key-press-event", G_CALLBACK(PageKeys::on_key_press), keys);
    g_signal_connect(window.web_view(), "notify::is-web-process-responsive", G_CALLBACK(PageKeys::on_responsive),
                     keys);
}

}  // namespace kiln::gtk
