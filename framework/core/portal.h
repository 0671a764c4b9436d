#pragma once
// The desktop portal's names, and its naming rules as pure functions: where
// it puts the objects of a call, and how it writes a key combination.
#include <string>
#include <string_view>

#include "core/accelerator.h"

namespace kiln::core {

// The one place the portal's names are spelled.
inline constexpr char kPortalBusName[] = "org.freedesktop.portal.Desktop";
inline constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
inline constexpr char kPortalRegistry[] = "org.freedesktop.host.portal.Registry";
inline constexpr char kPortalRequest[] = "org.freedesktop.portal.Request";
inline constexpr char kPortalSettings[] = "org.freedesktop.portal.Settings";
inline constexpr char kPortalGlobalShortcuts[] = "org.freedesktop.portal.GlobalShortcuts";

// The portal names a call's Request object after the caller's unique bus name
// and the handle_token the caller chose, so the caller can listen for the
// answer before it calls: ":1.42" and "t7" give
// "/org/freedesktop/portal/desktop/request/1_42/t7". Sessions follow the same
// rule under ".../session/".
std::string portal_request_path(std::string_view unique_name, std::string_view token);
std::string portal_session_path(std::string_view unique_name, std::string_view token);

// A token the portal takes: one object-path element (letters, digits, "_").
bool portal_token_valid(std::string_view token);

// The trigger text of the XDG shortcuts format: modifiers CTRL, ALT,
// SHIFT and LOGO, then the key's keysym name on its unshifted level, joined
// by "+": Control+Alt+Shift+O is "CTRL+ALT+SHIFT+o".
std::string portal_trigger(const Accelerator& accelerator);

}  // namespace kiln::core
