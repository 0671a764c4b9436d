// The menu bar of every window: a GtkMenuBar at the top of the window's box,
// accelerators through a GtkAccelGroup, activations reported to the one
// handler on the event loop.
#include "core/accelerator.h"
#include "core/menu_text.h"
#include "gtk/internal.h"
#include "gtk/keys.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

// Each window carries its menu as data on its GtkWindow: the bar, the accelerator group and the
// list of command keys. attach_menu throws these away and rebuilds them from the application's one
// menu description, build_item turns each entry into a widget with its Action, and on_activate
// runs that Action when the item is clicked or its key pressed. The key lookups further down read
// the same list, so a dialog's key handler can find a window's command too.
constexpr const char* kBarKey = "kiln-menu-bar";
constexpr const char* kAccelKey = "kiln-menu-accel-group";
constexpr const char* kCommandKeysKey = "kiln-menu-command-keys";

// The keys bound to the application's own commands in one window's menu.
struct CommandKey {
    guint key;
    GdkModifierType mods;
    // Borrowed from the bar's widget tree. attach_menu drops the list in the same call that
    // destroys the bar, so a rebuild leaves no entry pointing at an old item.
    GtkWidget* item;
    bool before_page;  // acts before the page sees the key
};
using CommandKeys = std::vector<CommandKey>;

// What one GTK menu item does when activated.
struct Action {
    // Weak, like the window below, so that a menu item, which the window itself contains, keeps
    // neither of them alive. on_activate has to lock them and does nothing when the one it needs
    // is gone.
    std::weak_ptr<AppImpl> app;
    std::weak_ptr<WindowImpl> window;
    MenuItem::Kind kind = MenuItem::Kind::Command;
    std::string id;
    StandardKind standard = StandardKind::Undo;
    AboutMetadata about;
};

// Modal to the window, answered by its callback like every dialog.
void show_about(AppImpl& app, WindowImpl& window, const AboutMetadata& metadata, std::function<void()> on_closed) {
    const core::AboutText text = core::about_text(metadata, app.config_.identity.product_name);
    // The text goes through "%s" because the function takes a printf format: a percent sign in the
    // application's own text would otherwise be read as a directive.
    GtkWidget* dialog = gtk_message_dialog_new(
        window.gtk_window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), text.title.c_str());
    // Both arguments are ignored: present_dialog also calls this with a null dialog when the
    // dialog is destroyed unanswered, so on_closed runs in that case as well.
    present_dialog(dialog, [on_closed = std::move(on_closed)](GtkDialog*, int) {
        if (on_closed) on_closed();
    });
}

// Editing commands only pick a name in the switch and reach the web view at the end; the other
// kinds act on the window and return from their case.
void run_standard(AppImpl& app, WindowImpl& window, const Action& action) {
    WebKitWebView* view = window.web_view();
    const char* editing = nullptr;
    switch (action.standard) {
        case StandardKind::Undo: editing = WEBKIT_EDITING_COMMAND_UNDO; break;
        case StandardKind::Redo: editing = WEBKIT_EDITING_COMMAND_REDO; break;
        case StandardKind::Cut: editing = WEBKIT_EDITING_COMMAND_CUT; break;
        case StandardKind::Copy: editing = WEBKIT_EDITING_COMMAND_COPY; break;
        case StandardKind::Paste: editing = WEBKIT_EDITING_COMMAND_PASTE; break;
        case StandardKind::SelectAll: editing = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
        case StandardKind::Minimize: gtk_window_iconify(window.gtk_window()); return;
        case StandardKind::Maximize: gtk_window_maximize(window.gtk_window()); return;
        case StandardKind::CloseWindow: (void)window.request_close(); return;
        case StandardKind::About: show_about(app, window, action.about, nullptr); return;
        case StandardKind::Print: print_page(window); return;
        case StandardKind::ZoomIn: window.zoom(+1); return;
        case StandardKind::ZoomOut: window.zoom(-1); return;
        case StandardKind::ActualSize: window.zoom(0); return;
    }
    if (editing != nullptr && view != nullptr) webkit_web_view_execute_editing_command(view, editing);
}

void on_activate(GtkMenuItem*, gpointer data) {
    const auto* action = static_cast<const Action*>(data);
    auto app = action->app.lock();
    if (!app) return;
    // An application command needs only the application, so it is handled before the window is
    // looked at. A standard item acts on its own window and is dropped if that has closed.
    if (action->kind == MenuItem::Kind::Command) {
        // A copy: the handler may install another.
        const MenuEventHandler handler = app->menu_handler_;
        if (handler) handler(app->handle(), action->id);
        return;
    }
    auto window = action->window.lock();
    if (window && window->alive()) run_standard(*app, *window, *action);
}

// The heap copy belongs to the signal connection, whose destroy callback deletes it when the item
// goes away.
void connect_action(GtkWidget* widget, Action action) {
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new Action(std::move(action)),
                          +[](gpointer data, GClosure*) { delete static_cast<Action*>(data); }, GConnectFlags(0));
}

// The keys the web view itself answers to, shown beside the edit items
// without being bound, so the page keeps its own handling of them.
bool page_shortcut(StandardKind kind, guint& key, GdkModifierType& mods) {
    mods = GDK_CONTROL_MASK;
    switch (kind) {
        case StandardKind::Undo: key = GDK_KEY_z; return true;
        case StandardKind::Redo:
            key = GDK_KEY_z;
            mods = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
            return true;
        case StandardKind::Cut: key = GDK_KEY_x; return true;
        case StandardKind::Copy: key = GDK_KEY_c; return true;
        case StandardKind::Paste: key = GDK_KEY_v; return true;
        case StandardKind::SelectAll: key = GDK_KEY_a; return true;
        default: return false;
    }
}

// The keys of the items that act on the web view from the window itself.
bool window_shortcut(StandardKind kind, guint& key, GdkModifierType& mods) {
    mods = GDK_CONTROL_MASK;
    switch (kind) {
        case StandardKind::Print: key = GDK_KEY_p; return true;
        case StandardKind::ZoomIn: key = GDK_KEY_equal; return true;
        case StandardKind::ZoomOut: key = GDK_KEY_minus; return true;
        case StandardKind::ActualSize: key = GDK_KEY_0; return true;
        default: return false;
    }
}

// Declared ahead because build_menu and build_item call each other, one level of submenu at a
// time.
GtkWidget* build_item(AppImpl& app, WindowImpl& window, GtkAccelGroup* group, const MenuItem& item);

GtkWidget* build_menu(AppImpl& app, WindowImpl& window, GtkAccelGroup* group, const std::vector<MenuItem>& entries) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), group);
    for (const auto& entry : entries) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(app, window, group, entry));
    return menu;
}

// Returns a new widget for the caller to put in a menu shell. Separators and submenus return early
// and get no action; commands and standard items reach connect_action at the end.
GtkWidget* build_item(AppImpl& app, WindowImpl& window, GtkAccelGroup* group, const MenuItem& item) {
    if (item.kind == MenuItem::Kind::Separator) return gtk_separator_menu_item_new();

    GtkWidget* widget = gtk_menu_item_new_with_mnemonic(core::underscore_mnemonic(item.label).c_str());
    gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
    Action action{app.weak_from_this(), window.weak_from_this(), item.kind, item.id, item.standard, {}};

    switch (item.kind) {
        case MenuItem::Kind::Submenu:
        case MenuItem::Kind::Bar:
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(app, window, group, item.children));
            return widget;
        case MenuItem::Kind::Command:
            // An accelerator that does not parse, or whose key has no keysym here, costs the item
            // only its shortcut: it is still built and can still be clicked.
            if (item.accelerator) {
                if (auto parsed = core::parse_accelerator(*item.accelerator); parsed) {
                    if (const guint key = keysym_for(*parsed); key != 0) {
                        gtk_widget_add_accelerator(widget, "activate", group, key, gdk_modifiers_for(*parsed),
                                                   GTK_ACCEL_VISIBLE);
                        // The key is also listed for command_in. Only commands are listed, so a
                        // standard item's key, Ctrl+P for instance, is never found by the lookups
                        // below.
                        if (auto* keys = static_cast<CommandKeys*>(
                                g_object_get_data(G_OBJECT(window.gtk_window()), kCommandKeysKey)))
                            keys->push_back({key, gdk_modifiers_for(*parsed), widget,
                                             item.key_first == KeyFirst::Application});
                    }
                }
            }
            break;
        case MenuItem::Kind::Standard: {
            if (item.about) action.about = *item.about;
            guint key = 0;
            GdkModifierType mods{};
            // Here the key is only drawn on the label, as Ctrl+Shift+Z for Redo. The window's
            // shortcuts in the other branch are really bound through the group.
            if (page_shortcut(item.standard, key, mods)) {
                if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); GTK_IS_ACCEL_LABEL(label))
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
            } else if (window_shortcut(item.standard, key, mods)) {
                gtk_widget_add_accelerator(widget, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
            }
            break;
        }
        case MenuItem::Kind::Separator:
            break;
    }
    connect_action(widget, std::move(action));
    return widget;
}

}  // namespace

void AppImpl::attach_menu(WindowImpl& window) {
    if (!window.alive()) return;
    GtkWindow* win = window.gtk_window();
    if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(win), kBarKey)); old != nullptr) {
        g_object_set_data(G_OBJECT(win), kBarKey, nullptr);
        gtk_widget_destroy(old);
    }
    if (auto* old = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(win), kAccelKey)); old != nullptr) {
        g_object_set_data(G_OBJECT(win), kAccelKey, nullptr);
        gtk_window_remove_accel_group(win, old);
    }
    // Setting the data to null runs the deleter given when the list was stored, which frees the
    // old list.
    g_object_set_data(G_OBJECT(win), kCommandKeysKey, nullptr);
    if (!menu_) return;
    // Must be in place before the items are built, since build_item looks the list up on the
    // window and skips recording keys when there is none.
    g_object_set_data_full(G_OBJECT(win), kCommandKeysKey, new CommandKeys,
                           [](gpointer p) { delete static_cast<CommandKeys*>(p); });

    GtkAccelGroup* group = gtk_accel_group_new();
    gtk_window_add_accel_group(win, group);
    g_object_set_data(G_OBJECT(win), kAccelKey, group);
    g_object_unref(group);  // the window holds it

    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : menu_->children)
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_item(*this, window, group, submenu));
    gtk_box_pack_start(window.box(), bar, FALSE, FALSE, 0);
    // Packing puts the bar after the children already in the box; moving it to position 0 brings
    // it above the page.
    gtk_box_reorder_child(window.box(), bar, 0);
    g_object_set_data(G_OBJECT(win), kBarKey, bar);
    gtk_widget_show_all(bar);
}

namespace {

// Finds the first listed command, in menu order, that matches the key and is sensitive; a disabled
// one is passed over, so a later item with the same key can still match. Both keyvals are lowered
// because Shift changes the one reported: Ctrl+Shift+S arrives as "S" with both modifiers and
// matches an entry for "s" with the same two. The modifiers must be equal, so it does not trigger
// Ctrl+S.
std::optional<MenuCommand> command_in(GtkWindow* w, const GdkEventKey* event, bool before_page_only) {
    const guint pressed = gdk_keyval_to_lower(event->keyval);
    // Keeps only the modifiers that accelerators use; with Caps Lock or Num Lock on, the
    // comparison below would otherwise fail.
    const auto state = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
    const auto* keys = static_cast<const CommandKeys*>(g_object_get_data(G_OBJECT(w), kCommandKeysKey));
    if (keys == nullptr) return std::nullopt;
    for (const CommandKey& k : *keys)
        if (gdk_keyval_to_lower(k.key) == pressed && k.mods == state && gtk_widget_is_sensitive(k.item) &&
            (k.before_page || !before_page_only))
            return MenuCommand{k.item, w};
    return std::nullopt;
}

}  // namespace

std::optional<MenuCommand> menu_command_before_page(GtkWindow* window, const GdkEventKey* event) {
    return command_in(window, event, true);
}

// Without a window, as for a dialog that has no parent, the toplevels are searched until one has
// the command, and the result names that window. The pointers returned are borrowed: a caller that
// acts later, as on_dialog_key does, takes its own references.
std::optional<MenuCommand> menu_command_for_key(GtkWindow* window, const GdkEventKey* event) {
    auto in = [&](GtkWindow* w) { return command_in(w, event, false); };
    if (window != nullptr) return in(window);
    std::optional<MenuCommand> found;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr && !found; l = l->next) found = in(GTK_WINDOW(l->data));
    // Frees the list alone; the windows in it are not owned here.
    g_list_free(toplevels);
    return found;
}

Status AppImpl::set_menu(MenuItem menu_bar) {
    check_loop_thread("set_menu");
    // Refused before anything changes, so the menu already installed stays in use.
    if (menu_bar.kind != MenuItem::Kind::Bar) return make_error("only a menu bar can be installed as the menu");
    menu_ = std::move(menu_bar);
    for (const auto& window : windows()) attach_menu(*window);
    return {};
}

// Needs no rebuild of the menus: on_activate reads the handler at each activation, so existing
// items use the new one at once.
void AppImpl::on_menu_event(MenuEventHandler handler) {
    check_loop_thread("on_menu_event");
    menu_handler_ = std::move(handler);
}

}  // namespace kiln::gtk
