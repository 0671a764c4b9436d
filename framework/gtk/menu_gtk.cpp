// The menu bar of every window.
#include "gtk/internal.h"

namespace kiln::gtk {

Status AppImpl::set_menu(MenuItem) { return make_error("menus are not available in this build"); }
void AppImpl::on_menu_event(MenuEventHandler) {}

}  // namespace kiln::gtk
