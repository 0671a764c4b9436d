#pragma once
// Helpers the shell's modules share for the main window and its page: bring
// the window forward, show a message, raise an event in the page.
#include <string>
#include <string_view>

#include "kiln/app.h"
#include "nibwright_config.h"

namespace nibwright {

inline constexpr std::string_view kMainLabel = config::kMainWindowLabel;
inline constexpr std::string_view kLibTarget = "nibwright_lib";

// Shows, un-minimises and focuses the main window, in this order, ignoring
// each failure. Nothing happens without the window.
void show_main_window(const kiln::AppHandle& app);

// Raises the DOM event `name` on the main page's window object. Fire and
// forget; a failure is logged.
void dispatch_page_event(const kiln::AppHandle& app, std::string_view name);
std::string page_event_script(std::string_view name);
// The same as a CustomEvent (neither bubbling nor cancelable) whose detail is
// {nonce: secret}: the secret the page echoes in its acknowledgment.
void dispatch_flush_event(const kiln::AppHandle& app, std::string_view name, std::string_view secret);
std::string flush_event_script(std::string_view name, std::string_view secret);

// A message box with one OK button and no owner; returns at once.
void show_message(const kiln::AppHandle& app, std::string title, std::string message, kiln::MessageKind kind);

}  // namespace nibwright
