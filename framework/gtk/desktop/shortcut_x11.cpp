// System-wide shortcuts on X11: a passive grab of each combination on the root
// window, read back through a GDK filter on the event loop. Other displays
// (Wayland) go through the desktop portal (shortcut_portal.cpp).
#include "core/accelerator.h"
#include "gtk/internal.h"
#include "gtk/keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
// Xlib's macro would shadow kiln::Status.
#undef Status

namespace kiln::gtk {

namespace {

constexpr unsigned kModifierBits = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask |
                                   Mod5Mask;

unsigned modifier_for_keysym(Display* dpy, KeySym sym, unsigned fallback) {
    const unsigned mask = XkbKeysymToModifiers(dpy, sym);
    return mask != 0 ? mask : fallback;
}

class X11Shortcuts final : public GlobalShortcutService {
public:
    X11Shortcuts(AppImpl& app, ShortcutHandler handler) : app_(app), handler_(std::move(handler)) {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
        display_ = display;
        dpy_ = gdk_x11_display_get_xdisplay(display);
        root_ = gdk_get_default_root_window();
        // Held keys repeat as presses only, without a release in between.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(dpy_, True, &supported);
        detectable_repeat_ = supported != False;
        gdk_window_add_filter(root_, filter, this);
    }

    // The service lives as long as the application, which ends with the
    // process; the X server drops the grabs with the connection.
    ~X11Shortcuts() override = default;

    // The X server answers at once.
    void register_shortcut(const std::string& accelerator, std::function<void(Status)> on_done) override {
        check_loop_thread("GlobalShortcutService::register_shortcut");
        auto parsed = core::parse_accelerator(accelerator);
        Status outcome = parsed ? grab(accelerator, *parsed) : Status(parsed.error());
        if (on_done) on_done(std::move(outcome));
    }

private:
    struct Binding {
        std::string text;  // as registered; what the handler is told
        KeyCode keycode = 0;
        unsigned modifiers = 0;
        bool pressed = false;
    };

    Status grab(const std::string& text, const core::Accelerator& accelerator) {
        const std::string name = core::describe(accelerator);
        if (dpy_ == nullptr) {
            GdkDisplay* display = gdk_display_get_default();
            if (display == nullptr) return make_error("no display is open");
            return make_error(std::string("system-wide shortcuts need an X11 display server; this session's display "
                                          "is not one (") + G_OBJECT_TYPE_NAME(display) + ")");
        }
        const guint keysym = keysym_for(accelerator);
        const KeyCode keycode = keysym != 0 ? XKeysymToKeycode(dpy_, keysym) : 0;
        if (keycode == 0) return make_error("the keyboard has no key for " + name);

        unsigned mods = 0;
        if (accelerator.modifiers & core::kControl) mods |= ControlMask;
        if (accelerator.modifiers & core::kShift) mods |= ShiftMask;
        if (accelerator.modifiers & core::kAlt) mods |= modifier_for_keysym(dpy_, XK_Alt_L, Mod1Mask);
        if (accelerator.modifiers & core::kSuper) mods |= modifier_for_keysym(dpy_, XK_Super_L, Mod4Mask);
        // A symbol on the key's shifted level ("+" on most layouts) needs Shift.
        if (XkbKeycodeToKeysym(dpy_, keycode, 0, 0) != keysym && XkbKeycodeToKeysym(dpy_, keycode, 0, 1) == keysym)
            mods |= ShiftMask;

        for (const auto& b : bindings_)
            if (b.keycode == keycode && b.modifiers == mods) return make_error(name + " is already registered");

        refresh_locks();
        const auto variants = lock_variants(mods);
        gdk_x11_display_error_trap_push(display_);
        for (const unsigned v : variants)
            XGrabKey(dpy_, keycode, mods | v, root_xid(), False, GrabModeAsync, GrabModeAsync);
        const int error = gdk_x11_display_error_trap_pop(display_);
        if (error != 0) {
            // Keep none of a partly made grab.
            gdk_x11_display_error_trap_push(display_);
            for (const unsigned v : variants) XUngrabKey(dpy_, keycode, mods | v, root_xid());
            gdk_x11_display_error_trap_pop_ignored(display_);
            if (error == BadAccess) return make_error(name + " is already taken by another program");
            char what[128] = {};
            XGetErrorText(dpy_, error, what, sizeof what);
            return make_error("the X server refused " + name + ": " + what);
        }
        bindings_.push_back(Binding{text, keycode, mods, false});
        return {};
    }

    ::Window root_xid() const { return GDK_WINDOW_XID(root_); }

    // Caps Lock, Num Lock and Scroll Lock must not stop a combination, so each
    // is grabbed with every mix of them.
    void refresh_locks() {
        locks_ = LockMask | XkbKeysymToModifiers(dpy_, XK_Num_Lock) | XkbKeysymToModifiers(dpy_, XK_Scroll_Lock);
    }

    std::vector<unsigned> lock_variants(unsigned mods) const {
        std::vector<unsigned> bits;
        for (unsigned bit = 1; bit <= Mod5Mask; bit <<= 1)
            if ((locks_ & bit) != 0 && (mods & bit) == 0) bits.push_back(bit);
        std::vector<unsigned> variants;
        for (unsigned subset = 0; subset < (1u << bits.size()); ++subset) {
            unsigned v = 0;
            for (std::size_t i = 0; i < bits.size(); ++i)
                if (subset & (1u << i)) v |= bits[i];
            variants.push_back(v);
        }
        return variants;
    }

    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<X11Shortcuts*>(data);
        auto* event = static_cast<XEvent*>(native);
        if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
        return self->on_key(event->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
    }

    bool on_key(const XKeyEvent& key) {
        Binding* found = nullptr;
        if (key.type == KeyPress) {
            const unsigned state = key.state & kModifierBits & ~locks_;
            for (auto& b : bindings_)
                if (b.keycode == key.keycode && b.modifiers == state) found = &b;
            if (found == nullptr) return false;
            if (found->pressed) return true;  // held down: the server repeats the press
            found->pressed = true;
            report(found->text, ShortcutState::Pressed);
            return true;
        }
        // The release may come with other modifiers: the user lets go of them
        // in any order.
        for (auto& b : bindings_)
            if (b.keycode == key.keycode && b.pressed) found = &b;
        if (found == nullptr) return false;
        if (!detectable_repeat_ && next_is_repeat(key)) return true;
        found->pressed = false;
        report(found->text, ShortcutState::Released);
        return true;
    }

    // Without detectable auto-repeat a held key arrives as release + press
    // with one timestamp; the release is not a real one.
    bool next_is_repeat(const XKeyEvent& release) {
        if (XEventsQueued(dpy_, QueuedAfterReading) == 0) return false;
        XEvent next;
        XPeekEvent(dpy_, &next);
        return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time;
    }

    void report(std::string text, ShortcutState state) {
        // Copied out: the handler may register more shortcuts.
        if (handler_) handler_(app_.handle(), text, state);
    }

    AppImpl& app_;
    ShortcutHandler handler_;
    GdkDisplay* display_ = nullptr;
    Display* dpy_ = nullptr;
    GdkWindow* root_ = nullptr;
    bool detectable_repeat_ = false;
    unsigned locks_ = LockMask;
    std::vector<Binding> bindings_;
};

}  // namespace

Result<GlobalShortcutService*> AppImpl::add_global_shortcut(ShortcutHandler handler) {
    check_loop_thread("add_global_shortcut");
    if (shortcuts_) return make_error("the global-shortcut service has already been added");
    const DisplayKind display = display_kind();
    if (display == DisplayKind::X11 || display == DisplayKind::NoDisplay)
        shortcuts_ = std::make_unique<X11Shortcuts>(*this, std::move(handler));
    else
        shortcuts_ = make_portal_shortcuts(*this, std::move(handler));
    return shortcuts_.get();
}

}  // namespace kiln::gtk
