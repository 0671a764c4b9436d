// The find bar: a strip over the page with the text to find, "N of M", the
// previous and next buttons and a close button. WebKit's find controller
// searches (case-insensitively, wrapping around) and highlights the matches.
//
// Measured on this stack (WebKitGTK 2.50): a new search starts where the
// page's selection is (not at the top), shows the match it finds as the
// selection and every other match in yellow (but those inside a text field),
// and "found-text" gives the number of matches (G_MAXUINT past the limit);
// after each search_next or search_previous it gives 1. No call says which
// match is the current one, so the bar counts (core/find_count.h).
// count_matches right after a search takes the yellow away, so it is not
// used. The page's focus is left as it was.
//
// Keys in the bar: Enter and Shift+Enter, F3 and Shift+F3, Ctrl+G and
// Ctrl+Shift+G go to the next and previous match; Escape closes the bar and
// gives the keyboard back to the page. With the keyboard in the page and the
// bar open, F3 and Ctrl+G (and their Shift forms) still step, when the page
// leaves them.
#include <string>

#include "core/find_count.h"
#include "gtk/internal.h"

namespace kiln::gtk {

namespace {

constexpr const char* kKey = "kiln-find-bar";
constexpr guint kMaxMatches = core::FindCount::kLimit;
constexpr guint kOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

enum class Step { Next, Previous, None };

// F3 and Ctrl+G step forward, with Shift back.
Step step_for_key(const GdkEventKey* event) {
    const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    const bool shift = (mods & GDK_SHIFT_MASK) != 0;
    const guint key = gdk_keyval_to_lower(event->keyval);
    if (key == GDK_KEY_F3 && (mods & ~GDK_SHIFT_MASK) == 0) return shift ? Step::Previous : Step::Next;
    if (key == GDK_KEY_g && (mods & ~GDK_SHIFT_MASK) == GDK_CONTROL_MASK) return shift ? Step::Previous : Step::Next;
    return Step::None;
}

void set_accessible(GtkWidget* widget, const char* name, AtkRole role = ATK_ROLE_INVALID) {
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    if (accessible == nullptr) return;
    atk_object_set_name(accessible, name);
    if (role != ATK_ROLE_INVALID) atk_object_set_role(accessible, role);
}

GtkWidget* icon_button(const char* icon, const char* name, const char* tooltip) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_tooltip_text(button, tooltip);
    set_accessible(button, name);
    return button;
}

class FindBar {
public:
    explicit FindBar(WindowImpl& window) : window_(window.weak_from_this()) {
        controller_ = webkit_web_view_get_find_controller(window.web_view());
        g_object_add_weak_pointer(G_OBJECT(controller_), reinterpret_cast<gpointer*>(&controller_));
        g_signal_connect(controller_, "found-text", G_CALLBACK(on_found), this);
        g_signal_connect(controller_, "failed-to-find-text", G_CALLBACK(on_failed), this);
        view_ = window.web_view();
        g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        build(window);
    }
    ~FindBar() {
        if (view_ != nullptr) {
            g_signal_handlers_disconnect_by_data(view_, this);
            g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
        }
        if (controller_ != nullptr) {
            g_signal_handlers_disconnect_by_data(controller_, this);
            g_object_remove_weak_pointer(G_OBJECT(controller_), reinterpret_cast<gpointer*>(&controller_));
        }
    }
    FindBar(const FindBar&) = delete;
    FindBar& operator=(const FindBar&) = delete;

    void show() {
        if (!gtk_widget_get_visible(bar_)) {
            gtk_widget_show(bar_);
            if (gtk_entry_get_text_length(GTK_ENTRY(entry_)) > 0) search(true);
        }
        gtk_widget_grab_focus(entry_);
        gtk_editable_select_region(GTK_EDITABLE(entry_), 0, -1);
    }

    bool key_from_page(const GdkEventKey* event) {
        if (!gtk_widget_get_visible(bar_)) return false;
        const Step step = step_for_key(event);
        if (step == Step::None) return false;
        go(step);
        return true;
    }

private:
    void build(WindowImpl& window) {
        bar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_widget_set_margin_start(bar_, 8);
        gtk_widget_set_margin_end(bar_, 4);
        gtk_widget_set_margin_top(bar_, 3);
        gtk_widget_set_margin_bottom(bar_, 3);
        set_accessible(bar_, "Find in page", ATK_ROLE_TOOL_BAR);

        GtkWidget* label = gtk_label_new("Find:");
        entry_ = gtk_search_entry_new();
        gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "Find in page");
        gtk_entry_set_width_chars(GTK_ENTRY(entry_), 28);
        gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry_);
        set_accessible(entry_, "Find in page");
        count_label_ = gtk_label_new("");
        gtk_label_set_width_chars(GTK_LABEL(count_label_), 10);
        gtk_label_set_xalign(GTK_LABEL(count_label_), 0);
        // Read out as it changes, and as the entry's description.
        set_accessible(count_label_, "Matches", ATK_ROLE_STATUSBAR);
        if (AtkObject* entry = gtk_widget_get_accessible(entry_))
            if (AtkObject* count = gtk_widget_get_accessible(count_label_)) {
                atk_object_add_relationship(entry, ATK_RELATION_DESCRIBED_BY, count);
                atk_object_add_relationship(count, ATK_RELATION_DESCRIPTION_FOR, entry);
            }
        GtkWidget* previous = icon_button("go-up-symbolic", "Previous match", "Previous match (Shift+Enter)");
        GtkWidget* next = icon_button("go-down-symbolic", "Next match", "Next match (Enter)");
        GtkWidget* close = icon_button("window-close-symbolic", "Close the find bar", "Close (Escape)");

        gtk_box_pack_start(GTK_BOX(bar_), label, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(bar_), entry_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(bar_), previous, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(bar_), next, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(bar_), count_label_, FALSE, FALSE, 0);
        gtk_box_pack_end(GTK_BOX(bar_), close, FALSE, FALSE, 0);

        g_signal_connect(entry_, "search-changed", G_CALLBACK(+[](GtkSearchEntry*, gpointer data) {
                             static_cast<FindBar*>(data)->search(false);
                         }),
                         this);
        g_signal_connect(entry_, "key-press-event", G_CALLBACK(on_entry_key), this);
        g_signal_connect(previous, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                             static_cast<FindBar*>(data)->go(Step::Previous);
                         }),
                         this);
        g_signal_connect(next, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                             static_cast<FindBar*>(data)->go(Step::Next);
                         }),
                         this);
        g_signal_connect(close, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                             static_cast<FindBar*>(data)->hide();
                         }),
                         this);
        // Under the menu bar, over the page; hidden until asked for.
        gtk_box_pack_start(window.box(), bar_, FALSE, FALSE, 0);
        gtk_widget_show_all(bar_);
        gtk_widget_hide(bar_);
        gtk_widget_set_no_show_all(bar_, TRUE);
    }

    static gboolean on_entry_key(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* self = static_cast<FindBar*>(data);
        const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
        switch (event->keyval) {
            case GDK_KEY_Escape:
                if (mods != 0) return FALSE;
                self->hide();
                return TRUE;
            case GDK_KEY_Return:
            case GDK_KEY_KP_Enter:
            case GDK_KEY_ISO_Enter:
                if ((mods & ~GDK_SHIFT_MASK) != 0) return FALSE;
                self->go((mods & GDK_SHIFT_MASK) != 0 ? Step::Previous : Step::Next);
                return TRUE;
            default:
                break;
        }
        const Step step = step_for_key(event);
        if (step == Step::None) return FALSE;
        self->go(step);
        return TRUE;
    }

    // A new search for the entry's text, unless it is the one shown
    // (`again`: also then, as after the bar was closed).
    void search(bool again) {
        const std::string text = gtk_entry_get_text(GTK_ENTRY(entry_));
        if (text == query_ && !again) return;
        query_ = text;
        if (controller_ == nullptr) return;
        if (text.empty()) {
            count_.clear();
            webkit_find_controller_search_finish(controller_);
            show_count();
            return;
        }
        count_.asked(core::FindCount::Ask::Search);
        show_count();
        webkit_find_controller_search(controller_, text.c_str(), kOptions, kMaxMatches);
    }

    void go(Step step) {
        if (controller_ == nullptr || step == Step::None) return;
        // Text typed and not searched yet: Enter searches it.
        if (gtk_entry_get_text(GTK_ENTRY(entry_)) != query_) {
            search(false);
            return;
        }
        if (query_.empty() || count_.failed()) return;
        if (step == Step::Next) {
            count_.asked(core::FindCount::Ask::Next);
            webkit_find_controller_search_next(controller_);
        } else {
            count_.asked(core::FindCount::Ask::Previous);
            webkit_find_controller_search_previous(controller_);
        }
    }

    void hide() {
        if (!gtk_widget_get_visible(bar_)) return;
        GtkWidget* top = gtk_widget_get_toplevel(bar_);
        GtkWidget* focus = GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
        const bool focus_in_bar = focus != nullptr && gtk_widget_is_ancestor(focus, bar_);
        gtk_widget_hide(bar_);
        if (controller_ != nullptr) webkit_find_controller_search_finish(controller_);
        // Searched again when the bar is next shown.
        query_.clear();
        count_.clear();
        show_count();
        auto window = window_.lock();
        if (focus_in_bar && window && window->alive() && window->web_view() != nullptr)
            gtk_widget_grab_focus(GTK_WIDGET(window->web_view()));
    }

    static void on_found(WebKitFindController*, guint count, gpointer data) {
        auto* self = static_cast<FindBar*>(data);
        self->count_.found(count);
        self->show_count();
    }

    static void on_failed(WebKitFindController*, gpointer data) {
        auto* self = static_cast<FindBar*>(data);
        self->count_.not_found();
        self->show_count();
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<FindBar*>(data);
        if (event == WEBKIT_LOAD_FINISHED && gtk_widget_get_visible(self->bar_) && !self->query_.empty())
            self->search(true);
    }

    void show_count() {
        gtk_label_set_text(GTK_LABEL(count_label_), count_.text().c_str());
        GtkStyleContext* style = gtk_widget_get_style_context(entry_);
        if (count_.failed()) gtk_style_context_add_class(style, GTK_STYLE_CLASS_ERROR);
        else gtk_style_context_remove_class(style, GTK_STYLE_CLASS_ERROR);
    }

    std::weak_ptr<WindowImpl> window_;
    WebKitWebView* view_ = nullptr;
    WebKitFindController* controller_ = nullptr;
    GtkWidget* bar_ = nullptr;
    GtkWidget* entry_ = nullptr;
    GtkWidget* count_label_ = nullptr;
    core::FindCount count_;
    std::string query_;  // the text of the search shown
};

FindBar* find_bar_of(WindowImpl& window) {
    return static_cast<FindBar*>(g_object_get_data(G_OBJECT(window.gtk_window()), kKey));
}

}  // namespace

void show_find_bar(WindowImpl& window) {
    if (!window.alive() || window.web_view() == nullptr) return;
    FindBar* bar = find_bar_of(window);
    if (bar == nullptr) {
        bar = new FindBar(window);
        g_object_set_data_full(G_OBJECT(window.gtk_window()), kKey, bar,
                               [](gpointer p) { delete static_cast<FindBar*>(p); });
    }
    bar->show();
}

bool find_bar_key(WindowImpl& window, const GdkEventKey* event) {
    FindBar* bar = window.alive() ? find_bar_of(window) : nullptr;
    return bar != nullptr && bar->key_from_page(event);
}

Status WindowImpl::find_in_page() {
    if (Status s = usable("Window::find_in_page"); !s) return s;
    show_find_bar(*this);
    return {};
}

}  // namespace kiln::gtk
