#include "gtk/keys.h"

#include <gdk/gdkkeysyms.h>

#include <string_view>

namespace kiln::gtk {

namespace {
struct Named {
    std::string_view name;
    guint keysym;
};
constexpr Named kNamed[] = {
    {"Plus", GDK_KEY_plus},
    {"Space", GDK_KEY_space},
    {"Tab", GDK_KEY_Tab},
    {"Enter", GDK_KEY_Return},
    {"Escape", GDK_KEY_Escape},
    {"Backspace", GDK_KEY_BackSpace},
    {"Delete", GDK_KEY_Delete},
    {"Insert", GDK_KEY_Insert},
    {"Home", GDK_KEY_Home},
    {"End", GDK_KEY_End},
    {"PageUp", GDK_KEY_Page_Up},
    {"PageDown", GDK_KEY_Page_Down},
    {"Up", GDK_KEY_Up},
    {"Down", GDK_KEY_Down},
    {"Left", GDK_KEY_Left},
    {"Right", GDK_KEY_Right},
    {"Minus", GDK_KEY_minus},
    {"Equal", GDK_KEY_equal},
    {"Comma", GDK_KEY_comma},
    {"Period", GDK_KEY_period},
    {"Slash", GDK_KEY_slash},
    {"Semicolon", GDK_KEY_semicolon},
    {"Quote", GDK_KEY_apostrophe},
    {"BracketLeft", GDK_KEY_bracketleft},
    {"BracketRight", GDK_KEY_bracketright},
    {"Backslash", GDK_KEY_backslash},
    {"Backquote", GDK_KEY_grave},
};
}  // namespace

guint keysym_for(const core::Accelerator& accelerator) {
    const std::string& key = accelerator.key;
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return GDK_KEY_a + static_cast<guint>(key[0] - 'A');
    if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return GDK_KEY_0 + static_cast<guint>(key[0] - '0');
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
        int n = 0;
        for (std::size_t i = 1; i < key.size(); ++i) n = key[i] >= '0' && key[i] <= '9' ? n * 10 + (key[i] - '0') : -99;
        if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<guint>(n - 1);
    }
    for (const auto& named : kNamed)
        if (key == named.name) return named.keysym;
    return 0;
}

GdkModifierType gdk_modifiers_for(const core::Accelerator& accelerator) {
    unsigned mask = 0;
    if (accelerator.modifiers & core::kControl) mask |= GDK_CONTROL_MASK;
    if (accelerator.modifiers & core::kAlt) mask |= GDK_MOD1_MASK;
    if (accelerator.modifiers & core::kShift) mask |= GDK_SHIFT_MASK;
    if (accelerator.modifiers & core::kSuper) mask |= GDK_SUPER_MASK;
    return static_cast<GdkModifierType>(mask);
}

}  // namespace kiln::gtk
