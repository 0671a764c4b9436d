#pragma once
// The shell's composition root: start-up, set-up and the application's hooks.
#include <string>
#include <vector>

#include "kiln/app.h"

namespace nibwright {

// The start-up routine: builds the application and hands the main thread to
// the event loop. Never returns. `arguments`: the command line without the
// program's name.
[[noreturn]] void run(std::vector<std::string> arguments);

// Run by the framework once the event loop is ready: the main window opens
// the address the command line names (see launch.h), or the app's root.
kiln::Status setup(kiln::AppHandle app, const std::vector<std::string>& arguments = {});

// The main window's attributes.
kiln::WindowOptions main_window_options(const kiln::AppHandle& app, std::string url);

void on_window_event(kiln::Window& window, kiln::WindowEvent& event);
void on_run_event(kiln::AppHandle app, kiln::RunEvent& event);
void on_second_launch(kiln::AppHandle app, std::vector<std::string> args, std::string cwd);

}  // namespace nibwright
