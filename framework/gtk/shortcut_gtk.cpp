// System-wide shortcuts.
#include "gtk/internal.h"

namespace kiln::gtk {

Result<GlobalShortcutService*> AppImpl::add_global_shortcut(ShortcutHandler) {
    return make_error("global shortcuts are not available in this build");
}

}  // namespace kiln::gtk
