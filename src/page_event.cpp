// The page event bridge: raises a named DOM event on the main page's window.
#include <string>

#include "kiln/log.h"
#include "lib.h"

namespace nibwright {

std::string page_event_script(std::string_view name) {
    // Names are fixed strings of the shell, safe inside single quotes.
    return "window.dispatchEvent(new Event('" + std::string(name) + "'))";
}

void dispatch_page_event(const kiln::AppHandle& app, std::string_view name) {
    auto window = app.get_window(kMainLabel);
    if (!window) return;
    if (kiln::Status s = window->eval(page_event_script(name)); !s)
        kiln::logging::error(kLibTarget, "could not dispatch " + std::string(name) + ": " + s.error().message);
}

}  // namespace nibwright
