// Whether the window's page still answers (core/page_watch.h decides; this
// file feeds it and draws). When the page has been silent for a while, a bar
// under the menu says so, with Wait and Reload; Reload ends the page's
// process and the healing (view_health.cpp) loads it again.
//
// Measured on this stack (WebKitGTK 2.50): with a page looping for ever and
// nobody touching it, "is-web-process-responsive" stayed TRUE (watched for
// 25 s); it turns FALSE about 3 s after input reaches the hung view. A
// message to the page's process (webkit_web_view_send_message_to_page) that
// the web extension answers on the page's main thread, where the page's own
// scripts run, answers in milliseconds from a live page, however busy its
// timers and network, and never from a hung one: that is the probe. It runs
// no script (a script in a world of our own cost the page's process about
// 1.5 ms of processor time a probe, and the window a JavaScript engine of its
// own to read the answer), and the page cannot reach it or fake its answer.
#include <chrono>
#include <memory>
#include <utility>

#include "core/page_watch.h"
#include "gtk/internal.h"
#include "gtk/webview/web_extension_protocol.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

constexpr const char* kKey = "kiln-page-watch";
constexpr std::string_view kTarget = "kiln";
constexpr const char* kMessage = "The page is not responding";
constexpr int kWait = 1;
constexpr int kReload = 2;
// A reload waits this long for the page to answer a probe; a page that does
// not would never carry the reload out, so its process is ended instead.
constexpr auto kReloadGrace = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;
using Change = core::PageWatch::Change;

class Watch;
Watch* watch_of(WebKitWebView* view) { return static_cast<Watch*>(g_object_get_data(G_OBJECT(view), kKey)); }

struct Probe {
    std::weak_ptr<WindowImpl> window;
    unsigned generation = 0;
};

void set_accessible(GtkWidget* widget, const char* name, const char* description = nullptr) {
    if (AtkObject* accessible = gtk_widget_get_accessible(widget)) {
        atk_object_set_name(accessible, name);
        if (description != nullptr) atk_object_set_description(accessible, description);
    }
}

class Watch {
public:
    explicit Watch(WindowImpl& window) : window_(window.weak_from_this()), view_(window.web_view()) {
        timer_ = g_timeout_add_seconds(1, on_tick, this);
    }
    ~Watch() { stop(); }

    void stop() {
        if (timer_ != 0) g_source_remove(timer_);
        timer_ = 0;
        reload_timer_.cancel();
    }

    void reload() {
        if (reload_asked_) return;
        reload_asked_ = true;
        if (!probe_out_) send_probe(Clock::now());
        reload_timer_ = start_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kReloadGrace),
                                      [window = window_] {
                                          auto w = window.lock();
                                          if (!w || !w->alive()) return;
                                          if (Watch* self = watch_of(w->web_view()); self && self->reload_asked_) {
                                              self->reload_asked_ = false;
                                              self->end_page("does not answer; ending its process to load it again");
                                          }
                                      });
    }

    static gboolean on_tick(gpointer data) {
        auto* self = static_cast<Watch*>(data);
        const auto now = Clock::now();
        if (self->watch_.probe_due(now)) self->send_probe(now);
        self->apply(self->watch_.tick(now));
        return G_SOURCE_CONTINUE;
    }

    static void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
        // An error is an answer too: the page's process took the probe in.
        GError* error = nullptr;
        if (WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                   &error))
            g_object_unref(reply);
        g_clear_error(&error);
        auto window = probe->window.lock();
        if (!window || !window->alive()) return;
        Watch* self = watch_of(window->web_view());
        if (self == nullptr || probe->generation != self->generation_) return;
        self->probe_out_ = false;
        if (self->apply(self->watch_.answered(Clock::now())) == Change::Hide)
            log(Level::Info, kTarget, "the page answers again");
        if (std::exchange(self->reload_asked_, false)) {
            self->reload_timer_.cancel();
            webkit_web_view_reload(self->view_);
        }
    }

    static void on_responsive(GObject* view, GParamSpec*, gpointer data) {
        auto* self = static_cast<Watch*>(data);
        const bool responsive = webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view));
        self->apply(self->watch_.engine_report(responsive, Clock::now()));
    }

    void held(bool held) { apply(watch_.held(held, Clock::now())); }

    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer data) {
        auto* self = static_cast<Watch*>(data);
        self->apply(self->watch_.waiting_for_user(Clock::now()));
        return FALSE;  // only watching
    }

    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        static_cast<Watch*>(data)->replaced();
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A document committed: a process that answers put it there.
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<Watch*>(data)->replaced();
    }

private:
    void send_probe(Clock::time_point now) {
        watch_.probe_sent(now);
        probe_out_ = true;
        webkit_web_view_send_message_to_page(view_, webkit_user_message_new(kPageProbe, nullptr), nullptr, on_answer,
                                             new Probe{window_, generation_});
    }

    void replaced() {
        ++generation_;
        probe_out_ = false;
        apply(watch_.replaced(Clock::now()));
        // A new document or process: a reload asked of the old one is moot.
        if (std::exchange(reload_asked_, false)) reload_timer_.cancel();
    }

    void end_page(const std::string& why) {
        log(Level::Info, kTarget, "the page " + why);
        replaced();
        webkit_web_view_terminate_web_process(view_);
    }

    Change apply(Change change) {
        if (change == Change::Show) show_bar();
        else if (change == Change::Hide) hide_bar();
        return change;
    }

    void show_bar() {
        auto window = window_.lock();
        if (!window || !window->alive()) return;
        log(Level::Warn, kTarget,
            "the page has not answered for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(core::PageWatch::kSilence).count()) +
                " s");
        if (bar_ == nullptr) build_bar(*window);
        const bool page_had_focus = gtk_widget_has_focus(GTK_WIDGET(view_));
        gtk_widget_show_all(bar_);
        // The page takes no keys now: they go to the bar, and a screen
        // reader says where the focus went.
        if (page_had_focus) gtk_widget_grab_focus(wait_);
    }

    void hide_bar() {
        if (bar_ == nullptr || !gtk_widget_get_visible(bar_)) return;
        GtkWidget* top = gtk_widget_get_toplevel(bar_);
        GtkWidget* focus = GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
        const bool focus_in_bar = focus != nullptr && gtk_widget_is_ancestor(focus, bar_);
        gtk_widget_hide(bar_);
        if (focus_in_bar) gtk_widget_grab_focus(GTK_WIDGET(view_));
    }

    void build_bar(WindowImpl& window) {
        bar_ = gtk_info_bar_new();
        GtkInfoBar* info = GTK_INFO_BAR(bar_);
        gtk_info_bar_set_message_type(info, GTK_MESSAGE_WARNING);
        GtkWidget* label = gtk_label_new(kMessage);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(info)), label);
        wait_ = gtk_info_bar_add_button(info, "_Wait", kWait);
        GtkWidget* reload = gtk_info_bar_add_button(info, "_Reload", kReload);
        set_accessible(bar_, kMessage);
        set_accessible(wait_, "Wait", "Keep waiting for the page to answer");
        set_accessible(reload, "Reload", "End the page and load it again");
        g_signal_connect(bar_, "response", G_CALLBACK(on_bar_response), this);
        g_signal_connect(bar_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* self = static_cast<Watch*>(data);
                             self->bar_ = nullptr;
                             self->wait_ = nullptr;
                         }),
                         this);
        // Under the menu bar, over the page.
        gtk_box_pack_start(window.box(), bar_, FALSE, FALSE, 0);
    }

    static void on_bar_response(GtkInfoBar*, int response, gpointer data) {
        auto* self = static_cast<Watch*>(data);
        if (response == kReload) {
            self->end_page("does not answer; Reload chosen: ending its process to load it again");
        } else if (response == kWait) {
            self->apply(self->watch_.wait(Clock::now()));
            log(Level::Info, kTarget, "waiting for the page to answer");
        }
    }

    std::weak_ptr<WindowImpl> window_;
    WebKitWebView* view_;
    core::PageWatch watch_;
    unsigned generation_ = 0;
    bool probe_out_ = false;
    bool reload_asked_ = false;
    TimerHandle reload_timer_;
    guint timer_ = 0;
    GtkWidget* bar_ = nullptr;
    GtkWidget* wait_ = nullptr;
};

}  // namespace

void attach_page_watch(WindowImpl& window) {
    WebKitWebView* view = window.web_view();
    auto* watch = new Watch(window);
    g_object_set_data_full(G_OBJECT(view), kKey, watch, [](gpointer p) { delete static_cast<Watch*>(p); });
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Watch*>(data)->stop(); }),
                     watch);
    g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(Watch::on_responsive), watch);
    g_signal_connect(view, "script-dialog", G_CALLBACK(Watch::on_script_dialog), watch);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(Watch::on_terminated), watch);
    g_signal_connect(view, "load-changed", G_CALLBACK(Watch::on_load_changed), watch);
}

bool page_watch_reload(WindowImpl& window) {
    WebKitWebView* view = window.web_view();
    Watch* watch = view != nullptr ? watch_of(view) : nullptr;
    if (watch == nullptr) return false;
    watch->reload();
    return true;
}

void page_watch_page_held(WindowImpl& window, bool held) {
    WebKitWebView* view = window.web_view();
    if (Watch* watch = view != nullptr ? watch_of(view) : nullptr) watch->held(held);
}

}  // namespace kiln::gtk
