#include "capture.h"

#include "kiln/log.h"
#include "page.h"

namespace nibwright {

namespace {
void warn(const kiln::Error& error) {
    kiln::logging::warn(kCaptureTarget, "could not register the capture shortcut " + std::string(kCaptureAccelerator) +
                                            ": " + error.message);
}
}  // namespace

void register_capture_shortcut(kiln::AppHandle app) {
    auto service = app.add_global_shortcut(handle_capture_shortcut);
    if (!service) {
        warn(service.error());
        return;
    }
    if (*service == nullptr) {
        warn(kiln::make_error("the global-shortcut service is not available"));
        return;
    }
    (*service)->register_shortcut(std::string(kCaptureAccelerator), [](kiln::Status s) {
        if (!s) warn(s.error());
    });
}

void handle_capture_shortcut(kiln::AppHandle app, const std::string& /*shortcut*/, kiln::ShortcutState state) {
    if (state != kiln::ShortcutState::Pressed) return;
    show_main_window(app);
    dispatch_page_event(app, kCaptureEvent);
}

}  // namespace nibwright
