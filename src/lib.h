#pragma once
// The shell's root module: start-up, set-up, hooks and the shared helpers.
#include <string>
#include <string_view>
#include <vector>

#include "kiln/app.h"

namespace nibwright {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kLibTarget = "nibwright_lib";

// The start-up routine: builds the application and hands the main thread to
// the event loop. Never returns.
[[noreturn]] void run();

// Run by the framework once the event loop is ready.
kiln::Status setup(kiln::AppHandle app);

// The main window's attributes.
kiln::WindowOptions main_window_options(const kiln::AppHandle& app, std::string url);

void on_window_event(kiln::Window& window, kiln::WindowEvent& event);
void on_run_event(kiln::AppHandle app, kiln::RunEvent& event);
void on_second_launch(kiln::AppHandle app, std::vector<std::string> args, std::string cwd);

// Shows, un-minimises and focuses the main window, in this order, ignoring
// each failure. Nothing happens without the window.
void show_main_window(const kiln::AppHandle& app);

// Raises the DOM event `name` on the main page's window object. Fire and
// forget; a failure is logged. Callable from any thread.
void dispatch_page_event(const kiln::AppHandle& app, std::string_view name);
std::string page_event_script(std::string_view name);

// A message box with one OK button and no owner; returns at once.
void show_message(const kiln::AppHandle& app, std::string title, std::string message, kiln::MessageKind kind);

}  // namespace nibwright
