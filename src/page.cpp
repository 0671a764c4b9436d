// The main window and its page, as the shell's modules reach them.
#include "page.h"

#include "kiln/log.h"

namespace nibwright {

void show_main_window(const kiln::AppHandle& app) {
    auto window = app.get_window(kMainLabel);
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

std::string page_event_script(std::string_view name) {
    // Names are fixed strings of the shell, safe inside single quotes.
    return "window.dispatchEvent(new Event('" + std::string(name) + "'))";
}

std::string flush_event_script(std::string_view name, std::string_view secret) {
    // The secret is hexadecimal, the name a fixed string of the shell: both
    // are safe inside single quotes.
    return "window.dispatchEvent(new CustomEvent('" + std::string(name) + "', {detail: Object.freeze({nonce: '" +
           std::string(secret) + "'})}))";
}

namespace {
void run_in_page(const kiln::AppHandle& app, std::string_view name, const std::string& script) {
    auto window = app.get_window(kMainLabel);
    if (!window) return;
    if (kiln::Status s = window->eval(script); !s)
        kiln::logging::error(kLibTarget, "could not dispatch " + std::string(name) + ": " + s.error().message);
}
}  // namespace

void dispatch_page_event(const kiln::AppHandle& app, std::string_view name) {
    run_in_page(app, name, page_event_script(name));
}

void dispatch_flush_event(const kiln::AppHandle& app, std::string_view name, std::string_view secret) {
    run_in_page(app, name, flush_event_script(name, secret));
}

void show_message(const kiln::AppHandle& app, std::string title, std::string message, kiln::MessageKind kind) {
    kiln::DialogService* dialogs = app.dialog();
    if (dialogs == nullptr) return;
    dialogs->message(kiln::MessageBox{std::move(title), std::move(message), kind, std::nullopt}, nullptr);
}

}  // namespace nibwright
