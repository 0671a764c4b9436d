// Printing the page: the print dialog, answered on the event loop like every
// other dialog, then WebKit prints the page as laid out for print.
//
// The page's own window.print() gets the dialog only as the window's page
// gate allows (core/page_dialogs.h): after the user's own input, one dialog
// at a time, not again right after a cancel.
//
// WebKit's own way (webkit_print_operation_run_dialog, and the web view's
// default answer to the page's window.print()) runs the dialog with
// gtk_dialog_run, a loop of its own inside a WebKit signal. Instead the page's
// request is taken over here, the dialog is shown without waiting for it, and
// a print operation of our own prints with the chosen settings. (GTK's print
// dialog still asks before replacing an existing file with a loop of its own:
// GTK offers no asynchronous form of that question, and it runs in GTK's own
// response handler, outside any WebKit signal and any handler of ours.)
//
// A frame's own window.print() prints that frame alone. Only WebKit's default
// answer to it can (2.50): the "print" signal's operation is made for the
// view, not the frame, and every public way to print
// (webkit_print_operation_print, _run_dialog) prints the main frame. Nor can
// WebKit's dialog be answered for the user once ours has been: WebKit prints
// on the printer its own dialog has selected ("Printer not found" when it is
// answered before it has selected one), and GTK lists a print server's
// printers only once the server has answered, so WebKit's loop would run that
// long anyway, its dialog on the screen after ours. So a frame's request that
// the gate lets through gets WebKit's dialog and WebKit's loop, the one loop
// of its kind here. It is accepted because the frame is meant to wait in
// print() meanwhile, as in a browser, and nothing of ours waits on it:
// - the dialog is taken in as one of the window's (adopt_dialog) at the first
//   turn of its loop, before any input: the close button, Ctrl+Q and the
//   other menu keys answer it as cancelled, then go on as from the window;
// - the page runs nothing while it is open, so whatever the app has for the
//   page (Window::eval: the quit and reload events) and the end of the event
//   loop answer it as cancelled first (cancel_frame_print);
// - the page watch knows the page is held, not hung, while the dialog is open;
// - timers and the rest of the event loop run inside that loop as outside it.
// Which frame asked is said by the web process extension
// (core/print_requests.h).
#include <gtk/gtkunixprint.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/print_requests.h"
#include "gtk/internal.h"
#include "gtk/webview/web_extension_protocol.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

constexpr std::string_view kTarget = "kiln";
// Set on the web view while its print dialog is open (ours, or WebKit's).
constexpr const char* kDialogKey = "kiln-print-dialog";
// What the view has heard of its page's print() calls.
constexpr const char* kRequestsKey = "kiln-print-requests";
// On the print operation WebKit prints a frame with, then on its dialog.
constexpr const char* kFramePrintKey = "kiln-frame-print";
// Set on WebKit's print dialog for a frame.
constexpr const char* kWebKitDialogKey = "kiln-webkit-print-dialog";

using Gate = core::PageDialogGate;
using Requests = core::PrintRequests;

// The choices of the last print, offered again by the next dialog.
GtkPrintSettings* last_settings = nullptr;
GtkPageSetup* last_page_setup = nullptr;

void remember(GtkPrintSettings* settings, GtkPageSetup* page_setup) {
    g_set_object(&last_settings, settings);
    g_set_object(&last_page_setup, page_setup);
}

Requests& requests_of(WebKitWebView* view) {
    return *static_cast<Requests*>(g_object_get_data(G_OBJECT(view), kRequestsKey));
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

void report_failures(WebKitPrintOperation* operation, WindowImpl& window) {
    // "finished" comes once the job has been handed on, after "failed" when
    // it could not be.
    using Weak = std::weak_ptr<WindowImpl>;
    g_signal_connect_data(
        operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
            show_failure(*static_cast<Weak*>(data), error != nullptr ? error->message : "the print job failed");
        }),
        new Weak(window.weak_from_this()), +[](gpointer data, GClosure*) { delete static_cast<Weak*>(data); },
        GConnectFlags(0));
}

void print_with(WindowImpl& window, GtkPrintSettings* settings, GtkPageSetup* page_setup) {
    WebKitPrintOperation* operation = webkit_print_operation_new(window.web_view());
    webkit_print_operation_set_print_settings(operation, settings);
    if (page_setup != nullptr) webkit_print_operation_set_page_setup(operation, page_setup);
    report_failures(operation, window);
    g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer) { g_object_unref(op); }),
                     nullptr);
    webkit_print_operation_print(operation);
}

// No preview: WebKit prints the page itself, with nothing to show first.
// The dialog shows the button again for printers that could.
void hide_preview(GtkWidget* dialog) {
    GtkWidget* preview = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_APPLY);
    if (preview == nullptr) return;
    gtk_widget_set_no_show_all(preview, TRUE);
    gtk_widget_hide(preview);
    g_signal_connect_after(dialog, "notify::selected-printer", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer b) {
                               gtk_widget_hide(GTK_WIDGET(b));
                           }),
                           preview);
}

// ---- a frame's own request, printed by WebKit ----

struct FramePrint {
    std::weak_ptr<WindowImpl> window;
    bool closed = false;  // the gate and the page watch have been told

    void close(bool accepted) {
        if (std::exchange(closed, true)) return;
        auto owner = window.lock();
        if (!owner || !owner->alive()) return;
        owner->page_dialogs.closed(Gate::Kind::Print, std::chrono::steady_clock::now(), accepted);
        page_watch_page_held(*owner, false);
    }
};

FramePrint* frame_print_of(GObject* object) {
    return static_cast<FramePrint*>(g_object_get_data(object, kFramePrintKey));
}

void forget_webkit_dialog(GtkWidget* dialog, gpointer view) {
    if (g_object_get_data(G_OBJECT(view), kDialogKey) == dialog) g_object_set_data(G_OBJECT(view), kDialogKey, nullptr);
}

void on_webkit_dialog_response(GtkDialog* dialog, int response, gpointer view) {
    const bool ok = response == GTK_RESPONSE_OK;
    if (ok) {
        auto* chosen = GTK_PRINT_UNIX_DIALOG(dialog);
        GtkPrintSettings* picked = gtk_print_unix_dialog_get_settings(chosen);  // ours to free
        remember(picked, gtk_print_unix_dialog_get_page_setup(chosen));
        g_object_unref(picked);
    }
    if (FramePrint* told = frame_print_of(G_OBJECT(dialog))) told->close(ok);
    // Answered, it is no longer the window's print dialog, though WebKit
    // destroys it only once its loop has returned: the menu key that
    // cancelled it may be opening the next one.
    forget_webkit_dialog(GTK_WIDGET(dialog), view);
}

// The first turn of the loop WebKit runs its dialog in: nothing else runs
// before it, neither input nor timers.
gboolean take_webkit_dialog(gpointer data) {
    auto* operation = WEBKIT_PRINT_OPERATION(data);
    FramePrint* print = frame_print_of(G_OBJECT(operation));
    auto window = print != nullptr ? print->window.lock() : nullptr;
    if (!window || !window->alive() || print->closed) return G_SOURCE_REMOVE;
    GtkWidget* dialog = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr && dialog == nullptr; l = l->next) {
        auto* top = GTK_WINDOW(l->data);
        if (GTK_IS_PRINT_UNIX_DIALOG(top) && gtk_widget_get_visible(GTK_WIDGET(top)) &&
            gtk_window_get_transient_for(top) == window->gtk_window())
            dialog = GTK_WIDGET(top);
    }
    g_list_free(toplevels);
    if (dialog == nullptr) {
        log(Level::Warn, kTarget, "WebKit's print dialog for a frame was not found: the window's keys do not reach it");
        return G_SOURCE_REMOVE;
    }
    hide_preview(dialog);
    // Told once: the answer, or the dialog gone without one.
    auto* told = new FramePrint{print->window};
    g_object_set_data_full(G_OBJECT(dialog), kFramePrintKey, told, [](gpointer p) {
        auto* t = static_cast<FramePrint*>(p);
        t->close(false);
        delete t;
    });
    print->closed = true;  // the dialog tells the gate from now on
    WebKitWebView* view = window->web_view();
    g_object_set_data(G_OBJECT(view), kDialogKey, dialog);
    g_object_set_data(G_OBJECT(dialog), kWebKitDialogKey, GINT_TO_POINTER(1));
    g_signal_connect_object(dialog, "response", G_CALLBACK(on_webkit_dialog_response), view, GConnectFlags(0));
    g_signal_connect_object(dialog, "destroy", G_CALLBACK(forget_webkit_dialog), view, GConnectFlags(0));
    adopt_dialog(dialog);
    page_watch_page_held(*window, true);
    return G_SOURCE_REMOVE;
}

// FALSE: WebKit shows its dialog and prints the frame.
gboolean let_webkit_print_frame(WindowImpl& window, WebKitPrintOperation* operation) {
    // WebKit's dialog offers the last choice again too.
    if (last_settings != nullptr) {
        GtkPrintSettings* copy = gtk_print_settings_copy(last_settings);
        webkit_print_operation_set_print_settings(operation, copy);
        g_object_unref(copy);
    }
    if (last_page_setup != nullptr) webkit_print_operation_set_page_setup(operation, last_page_setup);
    report_failures(operation, window);
    // The gate hears of the dialog from the dialog; if there never is one, from
    // the operation's end.
    g_object_set_data_full(G_OBJECT(operation), kFramePrintKey, new FramePrint{window.weak_from_this()},
                           [](gpointer p) {
                               auto* print = static_cast<FramePrint*>(p);
                               print->close(false);
                               delete print;
                           });
    g_idle_add_full(G_PRIORITY_HIGH, take_webkit_dialog, g_object_ref(operation), g_object_unref);
    return FALSE;
}

void open_dialog(WindowImpl& window, bool page_asked);

gboolean on_print_request(WebKitWebView* view, WebKitPrintOperation* operation, gpointer data) {
    auto* window = static_cast<WindowImpl*>(data);
    if (!window->alive()) return TRUE;  // handled: WebKit shows no dialog of its own
    const Requests::Request request = requests_of(view).request();
    Gate::Verdict verdict = Gate::Verdict::AlreadyOpen;
    // The menu's dialog counts as open too.
    if (window->page_dialogs.open(Gate::Kind::Print) || g_object_get_data(G_OBJECT(view), kDialogKey) == nullptr)
        verdict = window->page_dialogs.request(Gate::Kind::Print, std::chrono::steady_clock::now());
    switch (verdict) {
        case Gate::Verdict::Ask:
            if (request.frame) return let_webkit_print_frame(*window, operation);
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

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    const bool called = g_strcmp0(name, kPrintCalled) == 0;
    if (!called && g_strcmp0(name, kPrintReturned) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ttb)"))) return TRUE;
    guint64 frame = 0, document = 0;
    gboolean main = FALSE;
    g_variant_get(params, "(ttb)", &frame, &document, &main);
    const Requests::Call call{frame, document, main != FALSE};
    if (called) requests_of(view).called(call);
    else requests_of(view).returned(call);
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
    hide_preview(dialog);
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
    WebKitWebView* view = window.web_view();
    g_object_set_data_full(G_OBJECT(view), kRequestsKey, new Requests,
                           [](gpointer p) { delete static_cast<Requests*>(p); });
    g_signal_connect(view, "print", G_CALLBACK(on_print_request), &window);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_COMMITTED) requests_of(v).replaced();
                     }),
                     nullptr);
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

void cancel_frame_print(WindowImpl& window) {
    WebKitWebView* view = window.web_view();
    auto* open = view != nullptr ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(view), kDialogKey)) : nullptr;
    if (open == nullptr || g_object_get_data(G_OBJECT(open), kWebKitDialogKey) == nullptr) return;
    cancel_dialog(open);
}

}  // namespace kiln::gtk
