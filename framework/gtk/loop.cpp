// The event loop's share of the toolkit: asynchronous dialogs and the keys of
// the menus through them, and (development builds) the probe that records
// how long the loop went without polling. Posting, timers and the worker are
// in linux/loop.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/posix.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {
namespace {

// Set on a dialog that adopt_dialog took in.
constexpr const char* kAdoptedKey = "kiln-adopted-dialog";

// The dialogs present_dialog shows, and those adopted, while they exist.
std::vector<GtkWidget*>& open_dialogs() {
    static std::vector<GtkWidget*> list;
    return list;
}

bool still_open(GtkWidget* dialog) {
    const auto& list = open_dialogs();
    return std::find(list.begin(), list.end(), dialog) != list.end();
}

// A key the dialog did not want: a command of the application's own menu
// (Quit, say) runs as it would from the window, once the window's dialogs
// are answered as cancelled.
gboolean on_dialog_key(GtkWidget* dialog, GdkEventKey* event, gpointer) {
    const auto command = menu_command_for_key(gtk_window_get_transient_for(GTK_WINDOW(dialog)), event);
    if (!command) return FALSE;
    g_object_ref(command->item);
    g_object_ref(command->window);
    // Not from inside the dialog's own handler, which cancelling destroys.
    post_to_loop([item = command->item, window = command->window] {
        cancel_dialogs_of(window);
        if (gtk_widget_get_parent(item) != nullptr) gtk_widget_activate(item);
        g_object_unref(item);
        g_object_unref(window);
    });
    return TRUE;
}

// Listed while it exists, and given the keys every dialog of ours answers.
void track_dialog(GtkWidget* dialog) {
    open_dialogs().push_back(dialog);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer) {
                         auto& list = open_dialogs();
                         list.erase(std::remove(list.begin(), list.end(), d), list.end());
                     }),
                     nullptr);
    g_signal_connect_after(dialog, "key-press-event", G_CALLBACK(on_dialog_key), nullptr);
}

}  // namespace

void present_dialog(GtkWidget* dialog, std::function<void(GtkDialog*, int)> on_response) {
    using Callback = std::function<void(GtkDialog*, int)>;
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
            auto* cb = static_cast<Callback*>(data);
            auto fn = std::move(*cb);
            *cb = nullptr;
            // Read while it still exists; whatever the answer leads to may
            // take the dialog's parent (and the dialog) down with it.
            g_object_ref(d);
            if (fn) fn(d, response);
            gtk_widget_destroy(GTK_WIDGET(d));
            g_object_unref(d);
        }),
        new Callback(std::move(on_response)),
        +[](gpointer data, GClosure*) {
            auto* cb = static_cast<Callback*>(data);
            // Destroyed without an answer.
            if (*cb) (*cb)(nullptr, GTK_RESPONSE_NONE);
            delete cb;
        },
        GConnectFlags(0));
    track_dialog(dialog);
    gtk_widget_show_all(dialog);
}

void adopt_dialog(GtkWidget* dialog) {
    if (still_open(dialog)) return;
    g_object_set_data(G_OBJECT(dialog), kAdoptedKey, GINT_TO_POINTER(1));
    track_dialog(dialog);
}

void cancel_dialog(GtkWidget* dialog) {
    if (!still_open(dialog)) return;
    g_object_ref(dialog);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // Its own loop ends once this turn of it is over, and only then does its
    // owner let go of the window's input: hidden, it lets go now, so the
    // close request that cancelled it gets through.
    if (g_object_get_data(G_OBJECT(dialog), kAdoptedKey) != nullptr && still_open(dialog)) gtk_widget_hide(dialog);
    g_object_unref(dialog);
}

void cancel_dialogs_of(GtkWindow* window) {
    const std::vector<GtkWidget*> dialogs = open_dialogs();
    for (GtkWidget* dialog : dialogs) {
        // One answer may have taken others down with it.
        if (!still_open(dialog)) continue;
        GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
        if (parent != nullptr && parent != window) continue;
        cancel_dialog(dialog);
    }
}

// ---- AppImpl's share ----

TimerHandle AppImpl::set_timeout(std::chrono::milliseconds delay, std::function<void()> fn) {
    return start_timeout(delay, std::move(fn));
}

void AppImpl::run_in_background(std::function<void()> work, std::function<void()> on_done) { run_on_worker(std::move(work), std::move(on_done)); }

// ---- the stall probe ----
//
// With KILN_STALL_PROBE=<file> in the environment of a development build, a
// poll function around GLib's records each time the loop went 1 ms or more
// from one poll's return to the next poll (every dispatch in between), as
// "<pid> stall <end> <length>" lines (CLOCK_MONOTONIC microseconds), plus
// "<pid> mark <what> <time>" lines for moments such as the first window
// being shown, and "<pid> span <what> <start> <end>" lines for stretches of
// 1 ms or more in the framework's and the application's own code (ProbeSpan)
// or in the window's drawing. Compiled out of other builds.

#ifdef KILN_STALL_PROBE
namespace {
GPollFunc real_poll = nullptr;
int probe_fd = -1;
gint64 last_return = 0;
constexpr gint64 kRecordUs = 1000;

void probe_write(const std::string& line) {
    if (probe_fd >= 0) (void)core::write_all(probe_fd, line);
}

void record_stall(gint64 now) {
    if (last_return != 0 && now - last_return >= kRecordUs)
        probe_write(std::to_string(getpid()) + " stall " + std::to_string(now) + " " +
                    std::to_string(now - last_return) + "\n");
}

gint probe_poll(GPollFD* fds, guint n, gint timeout) {
    record_stall(g_get_monotonic_time());
    const gint result = real_poll(fds, n, timeout);
    last_return = g_get_monotonic_time();
    return result;
}
}  // namespace

namespace {
void write_span(const char* what, gint64 start, gint64 end) {
    if (end - start >= kRecordUs)
        probe_write(std::to_string(getpid()) + " span " + what + " " + std::to_string(start) + " " +
                    std::to_string(end) + "\n");
}
}  // namespace

void start_stall_probe() {
    const char* path = std::getenv("KILN_STALL_PROBE");
    if (path == nullptr || *path == '\0') return;
    probe_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (probe_fd < 0) return;
    GMainContext* context = g_main_context_default();
    real_poll = g_main_context_get_poll_func(context);
    g_main_context_set_poll_func(context, probe_poll);
    os::set_dispatch_span_hook([](const char* what, long long start, long long end) { write_span(what, start, end); });
}

void stall_probe_mark(const char* what) {
    probe_write(std::to_string(getpid()) + " mark " + what + " " + std::to_string(g_get_monotonic_time()) + "\n");
}

void stall_probe_loop_ended() {
    // The dispatch that ended the loop never reaches another poll.
    record_stall(g_get_monotonic_time());
    last_return = 0;
    stall_probe_mark("loop-ended");
}


// Nested spans are each recorded: the innermost names the work.
ProbeSpan::ProbeSpan(const char* what) : what_(what), start_(probe_fd >= 0 ? g_get_monotonic_time() : 0) {}

ProbeSpan::~ProbeSpan() {
    if (probe_fd >= 0) write_span(what_, start_, g_get_monotonic_time());
}

void stall_probe_watch_drawing(GtkWidget* toplevel) {
    if (probe_fd < 0) return;
    g_signal_connect(toplevel, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                         GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
                         if (clock == nullptr) return;
                         static gint64 painting = 0;
                         g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer) {
                                              painting = g_get_monotonic_time();
                                          }),
                                          nullptr);
                         g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer) {
                                              if (painting != 0) write_span("drawing", painting, g_get_monotonic_time());
                                              painting = 0;
                                          }),
                                          nullptr);
                     }),
                     nullptr);
}
#else
void start_stall_probe() {}
void stall_probe_mark(const char*) {}
void stall_probe_loop_ended() {}
void stall_probe_watch_drawing(GtkWidget*) {}
#endif

}  // namespace kiln::gtk
