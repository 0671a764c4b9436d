#pragma once
// The application menu: the menu bar, the shell's commands and their actions.
// Every key of the menu goes to the page first, but Quit's and the capture
// shortcut's: a writing app may bind them for itself.
#include <string>
#include <string_view>

#include "kiln/app.h"

namespace nibwright {

inline constexpr std::string_view kMenuTarget = "nibwright_lib::menu";

inline constexpr std::string_view kMenuCheckUpdates = "nibwright:menu:check-updates";
inline constexpr std::string_view kMenuReload = "nibwright:menu:reload";
inline constexpr std::string_view kMenuHomepage = "nibwright:menu:homepage";
inline constexpr std::string_view kMenuQuit = "nibwright:menu:quit";
inline constexpr std::string_view kMenuCapture = "nibwright:menu:capture";
inline constexpr std::string_view kMenuFullScreen = "nibwright:menu:fullscreen";
inline constexpr std::string_view kMenuFind = "nibwright:menu:find";

// Builds the menu bar, installs it for the whole application and registers
// handle_menu_event. Reports the first error unchanged.
kiln::Status build_menu(kiln::AppHandle app);

// Carries out the activated item's action; other ids do nothing.
void handle_menu_event(kiln::AppHandle app, const std::string& id);

}  // namespace nibwright
