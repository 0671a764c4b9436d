#pragma once
// The capture shortcut: a system-wide key combination that brings the window
// forward and opens the page's capture view.
#include <string>
#include <string_view>

#include "kiln/app.h"

namespace nibwright {

inline constexpr std::string_view kCaptureTarget = "nibwright_lib::capture";
inline constexpr std::string_view kCaptureAccelerator = "CmdOrCtrl+Alt+Shift+O";
// The page's event that opens its capture view.
inline constexpr std::string_view kCaptureEvent = "nibwright:capture";

// A set-up step: every failure ends in one warning, and set-up goes on
// (the system may answer the registration later).
void register_capture_shortcut(kiln::AppHandle app);

// Called by the global-shortcut service; only a press acts.
void handle_capture_shortcut(kiln::AppHandle app, const std::string& shortcut, kiln::ShortcutState state);

}  // namespace nibwright
