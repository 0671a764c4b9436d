// Printing the page: the print dialog, answered on the event loop like every
// other dialog, then WebKit prints the page as laid out for print.
//
// The page's own window.print() gets the dialog only as the window's page
// gate allows (core/page_dialogs.h): after the user's own input, one dialog
// at a time, not again right after a cancel.
//
// Every print prints the whole page, a frame's window.print() too. WebKit
// (2.50) hands the "print" signal an operation made for the view, not for
// the frame that asked; that frame reaches only WebKit's own dialog, which
// runs a loop of its own inside the signal, and every public way to print
// (webkit_print_operation_print, _run_dialog) prints the main frame.
//
// WebKit's own way (webkit_print_operation_run_dialog, and the web view's
// default answer to the page's window.print()) runs the dialog with
// gtk_dialog_run, a loop of its own inside a WebKit signal. Instead the page's
// request is taken over here, the dialog is shown without waiting for it, and
// a print operation of our own prints with the chosen settings. (GTK's print
// dialog still asks before replacing an existing file with a loop of its own:
// GTK offers no asynchronous form of that question, and it runs in GTK's own
// response handler, outside any WebKit signal and any handler of ours.)
#include <gtk/gtkunixprint.h>

#include <chrono>
#include <memory>
#include <string>

#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

constexpr std::string_view kTarget = "kiln";
// Set on the web view while its print dialog is open.
constexpr const char* kDialogKey = "kiln-print-dialog";

// The choices of the last print, offered again by the next dialog.
GtkPrintSettings* last_settings = nullptr;
GtkPageSetup* last_page_setup = nullptr;

void remember(GtkPrintSettings* settings, GtkPageSetup* page_setup) {
    g_set_object(&last_settings, settings);
    g_set_object(&last_page_setup, page_setup);
}

void show_failure(const std::weak_ptr<WindowImpl>& weak, const std::string& message) {
    log(Level::Error, kTarget, "could not print: " + message);
    auto window = weak.lock();
    GtkWindow* parent = window && window->alive() ? window->gtk_window() : nullptr;
    GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                            "Could not print");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "Could not print");
    present_dialog(box, nullptr);
}

void print_with(WindowImpl& window, GtkPrintSettings* settings, GtkPageSetup* page_setup) {
    // Asynchronous: "finished" comes once the job has been handed on, after
    // "failed" when it could not be.
    WebKitPrintOperation* operation = webkit_print_operation_new(window.web_view());
    webkit_print_operation_set_print_settings(operation, settings);
    if (page_setup != nullptr) webkit_print_operation_set_page_setup(operation, page_setup);
    using Weak = std::weak_ptr<WindowImpl>;
    g_signal_connect_data(
        operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
            show_failure(*static_cast<Weak*>(data), error != nullptr ? error->message : "the print job failed");
        }),
        new Weak(window.weak_from_this()), +[](gpointer data, GClosure*) { delete static_cast<Weak*>(data); },
        GConnectFlags(0));
    g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer) { g_object_unref(op); }),
                     nullptr);
    webkit_print_operation_print(operation);
}

using Gate = core::PageDialogGate;

void open_dialog(WindowImpl& window, bool page_asked);

gboolean on_print_request(WebKitWebView* view, WebKitPrintOperation*, gpointer data) {
    auto* window = static_cast<WindowImpl*>(data);
    if (!window->alive()) return TRUE;  // handled: WebKit shows no dialog of its own
    Gate::Verdict verdict = Gate::Verdict::AlreadyOpen;
    // The menu's dialog counts as open too.
    if (window->page_dialogs.open(Gate::Kind::Print) || g_object_get_data(G_OBJECT(view), kDialogKey) == nullptr)
        verdict = window->page_dialogs.request(Gate::Kind::Print, std::chrono::steady_clock::now());
    switch (verdict) {
        case Gate::Verdict::Ask:
            open_dialog(*window, true);
            break;
        case Gate::Verdict::AlreadyOpen:
            log_limited(Level::Info, kTarget, "print while open",
                        "ignored the page's print request: the print dialog is open");
            break;
        case Gate::Verdict::Quiet:
            log_limited(Level::Info, kTarget, "print too soon",
                        "ignored the page's print request: it asked again too soon after a cancelled one");
            break;
        case Gate::Verdict::NoActivation:
            log_limited(Level::Info, kTarget, "print unasked",
                        "ignored the page's print request: no click or key press came before it");
            break;
    }
    return TRUE;
}

// The print dialog for the window's page; page_asked: the page's own request.
void open_dialog(WindowImpl& window, bool page_asked) {
    WebKitWebView* view = window.web_view();
    GtkWidget* dialog = gtk_print_unix_dialog_new("Print", window.gtk_window());
    auto* print_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
    // What WebKit's printing does itself, beyond what the printer offers.
    gtk_print_unix_dialog_set_manual_capabilities(
        print_dialog, static_cast<GtkPrintCapabilities>(
                          GTK_PRINT_CAPABILITY_NUMBER_UP | GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT |
                          GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_REVERSE | GTK_PRINT_CAPABILITY_COPIES |
                          GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_SCALE));
    // Never without settings: the file printer cannot do without them.
    GtkPrintSettings* settings = last_settings != nullptr ? gtk_print_settings_copy(last_settings)
                                                          : gtk_print_settings_new();
    gtk_print_unix_dialog_set_settings(print_dialog, settings);
    g_object_unref(settings);
    if (last_page_setup != nullptr) gtk_print_unix_dialog_set_page_setup(print_dialog, last_page_setup);
    gtk_print_unix_dialog_set_embed_page_setup(print_dialog, TRUE);
    // No preview: WebKit prints the page itself, with nothing to show first.
    // The dialog shows the button again for printers that could.
    if (GtkWidget* preview = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_APPLY)) {
        gtk_widget_set_no_show_all(preview, TRUE);
        g_signal_connect_after(dialog, "notify::selected-printer", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer b) {
                                   gtk_widget_hide(GTK_WIDGET(b));
                               }),
                               preview);
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);

    g_object_set_data(G_OBJECT(view), kDialogKey, dialog);
    present_dialog(dialog, [weak = window.weak_from_this(), page_asked](GtkDialog* d, int response) {
        auto owner = weak.lock();
        const bool there = owner && owner->alive() && owner->web_view() != nullptr;
        if (there) g_object_set_data(G_OBJECT(owner->web_view()), kDialogKey, nullptr);
        const bool chosen_ok = d != nullptr && there && response == GTK_RESPONSE_OK;
        if (page_asked && there)
            owner->page_dialogs.closed(Gate::Kind::Print, std::chrono::steady_clock::now(), chosen_ok);
        // Cancelled, closed, or the window went away: nothing is printed.
        if (!chosen_ok) return;
        auto* chosen = GTK_PRINT_UNIX_DIALOG(d);
        GtkPrintSettings* picked = gtk_print_unix_dialog_get_settings(chosen);  // ours to free
        GtkPageSetup* page_setup = gtk_print_unix_dialog_get_page_setup(chosen);
        remember(picked, page_setup);
        print_with(*owner, picked, page_setup);
        g_object_unref(picked);
    });
}

}  // namespace

void attach_printing(WindowImpl& window) {
    g_signal_connect(window.web_view(), "print", G_CALLBACK(on_print_request), &window);
}

void print_page(WindowImpl& window) {
    WebKitWebView* view = window.web_view();
    if (!window.alive() || view == nullptr) return;
    // One dialog a window: the menu's Print while it is open shows it again.
    if (auto* open = static_cast<GtkWindow*>(g_object_get_data(G_OBJECT(view), kDialogKey)); open != nullptr) {
        gtk_window_present(open);
        return;
    }
    open_dialog(window, false);
}

}  // namespace kiln::gtk
