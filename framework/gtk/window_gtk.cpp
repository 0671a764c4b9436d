// A top-level window holding one web view.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/decimal.h"
#include "core/window_state.h"
#include "gtk/internal.h"
#include "gtk/webview/transfer.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {
constexpr double kZoomStep = 1.1;
constexpr std::string_view kTarget = "kiln";

Status gone() { return make_error("the window has been destroyed"); }
}  // namespace

WindowImpl::WindowImpl(std::weak_ptr<AppImpl> app, WindowOptions options)
    : app_(std::move(app)), options_(std::move(options)) {}

WindowImpl::~WindowImpl() = default;

AppHandle WindowImpl::app() const {
    auto app = app_.lock();
    return app ? app->handle() : AppHandle();
}

Status WindowImpl::usable(const char* operation) const {
    check_loop_thread(operation);
    if (destroyed_ || window_ == nullptr) return gone();
    return {};
}

Status WindowImpl::build(WebKitWebContext* context) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window_ == nullptr) return make_error("could not create a window");
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, options_.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(std::lround(options_.inner_size.width)),
                                static_cast<int>(std::lround(options_.inner_size.height)));
    gtk_window_set_resizable(win, options_.resizable ? TRUE : FALSE);
    GdkGeometry geometry{};
    int hints = 0;
    if (options_.min_inner_size) {
        geometry.min_width = static_cast<int>(std::lround(options_.min_inner_size->width));
        geometry.min_height = static_cast<int>(std::lround(options_.min_inner_size->height));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (options_.max_inner_size) {
        geometry.max_width = static_cast<int>(std::lround(options_.max_inner_size->width));
        geometry.max_height = static_cast<int>(std::lround(options_.max_inner_size->height));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0) gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    if (options_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);

    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    apply_rendering_choice(settings);

    if (options_.background) {
        const auto& c = *options_.background;
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(view_, &rgba);
        const std::string css = "window { background-color: rgba(" + std::to_string(c.r) + "," +
                                std::to_string(c.g) + "," + std::to_string(c.b) + "," +
                                core::decimal_text(c.a / 255.0, 3) + "); }";
        GtkCssProvider* provider = gtk_css_provider_new();
        GError* error = nullptr;
        if (!gtk_css_provider_load_from_data(provider, css.c_str(), -1, &error)) {
            log(Level::Warn, kTarget, "the window's background colour was refused: " +
                                          std::string(error != nullptr ? error->message : "unknown error"));
            g_clear_error(&error);
        }
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    attach_page_keys(*this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(view_, "scroll-event", G_CALLBACK(on_scroll), this);
    g_signal_connect(view_, "enter-fullscreen", G_CALLBACK(on_page_fullscreen), this);
    g_signal_connect(view_, "leave-fullscreen", G_CALLBACK(on_page_fullscreen_left), this);
    attach_navigation(*this);
    attach_close_asking(*this);
    attach_view_health(*this);
    attach_context_menu(*this);
    attach_page_dialogs(*this);
    attach_page_watch(*this);
    attach_drops(*this);
#ifdef KILN_STALL_PROBE
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         static bool first = true;
                         if (std::exchange(first, false)) stall_probe_mark("shown");
                         return FALSE;
                     }),
                     nullptr);
    stall_probe_watch_drawing(window_);
#endif
    return {};
}

void WindowImpl::load() {
    webkit_web_view_load_uri(view_, options_.url.c_str());
    gtk_widget_show_all(box_);
    if (!start_hidden) gtk_widget_show(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void WindowImpl::destroy() {
    if (destroyed_ || window_ == nullptr) return;
    gtk_widget_destroy(window_);
}

// ---- signals ----

gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    auto app = self->app_.lock();
    if (!app) return FALSE;
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    app->emit_window_event(self->shared_from_this(), event);
    return event.close_prevented ? TRUE : FALSE;  // FALSE: GTK destroys the window
}

void WindowImpl::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    if (std::exchange(self->destroyed_, true)) return;
    auto keep = self->shared_from_this();
    self->view_ = nullptr;
    self->window_ = nullptr;
    if (auto app = self->app_.lock()) {
        WindowEvent event;
        event.kind = WindowEvent::Kind::Destroyed;
        app->emit_window_event(keep, event);
        app->window_destroyed(self->options_.label);
    }
}

bool WindowImpl::zoom_key(const GdkEventKey* event) {
    if (!options_.zoom_hotkeys || view_ == nullptr) return false;
    const GdkModifierType mods = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
    if (mods != GDK_CONTROL_MASK && mods != (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return false;
    switch (event->keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
            zoom(+1);
            return true;
        case GDK_KEY_minus:
        case GDK_KEY_underscore:
        case GDK_KEY_KP_Subtract:
            zoom(-1);
            return true;
        case GDK_KEY_0:
        case GDK_KEY_KP_0:
            if (mods != GDK_CONTROL_MASK) return false;
            zoom(0);
            return true;
        default:
            return false;
    }
}

gboolean WindowImpl::on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    if (!self->options_.zoom_hotkeys || (event->state & GDK_CONTROL_MASK) == 0) return FALSE;
    double dy = 0;
    if (event->direction == GDK_SCROLL_UP) dy = -1;
    else if (event->direction == GDK_SCROLL_DOWN) dy = 1;
    else if (event->direction == GDK_SCROLL_SMOOTH) dy = event->delta_y;
    if (dy < 0) self->zoom(+1);
    else if (dy > 0) self->zoom(-1);
    return TRUE;
}

void WindowImpl::zoom(int direction) {
    if (view_ == nullptr) return;
    double level = 1.0;
    if (direction != 0) {
        level = webkit_web_view_get_zoom_level(view_) * (direction > 0 ? kZoomStep : 1 / kZoomStep);
        if (std::fabs(level - 1.0) < 0.02) level = 1.0;
    }
    webkit_web_view_set_zoom_level(view_, std::clamp(level, core::kMinZoom, core::kMaxZoom));
}

gboolean WindowImpl::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    core::Rect r;
    gtk_window_get_position(self->gtk_window(), &r.x, &r.y);
    gtk_window_get_size(self->gtk_window(), &r.width, &r.height);
    self->normal_geometry.configured(r);
    self->last_configured = r;
    return FALSE;
}

gboolean WindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    const auto state = event->new_window_state;
    self->maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    self->iconified = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->normal_geometry.state_changed(self->maximized, self->fullscreen, self->iconified);
    // Out of full screen by any road: whatever the page had asked for is over.
    if (!self->fullscreen && (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0) self->page_fullscreen = false;
    return FALSE;
}

// The page asked for full screen (and WebKit makes the window full screen
// next): the page's, unless the window already was.
gboolean WindowImpl::on_page_fullscreen(WebKitWebView*, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    if (!self->fullscreen) self->page_fullscreen = true;
    return FALSE;
}

gboolean WindowImpl::on_page_fullscreen_left(WebKitWebView*, gpointer data) {
    static_cast<WindowImpl*>(data)->page_fullscreen = false;
    return FALSE;
}

// ---- operations ----

Status WindowImpl::show() {
    if (Status s = usable("Window::show"); !s) return s;
    gtk_widget_show(window_);
    return {};
}

Status WindowImpl::unminimize() {
    if (Status s = usable("Window::unminimize"); !s) return s;
    gtk_window_deiconify(gtk_window());
    return {};
}

Status WindowImpl::set_focus() {
    if (Status s = usable("Window::set_focus"); !s) return s;
    present_with_activation(gtk_window());
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
}

Status WindowImpl::minimize() {
    if (Status s = usable("Window::minimize"); !s) return s;
    gtk_window_iconify(gtk_window());
    return {};
}

Status WindowImpl::maximize() {
    if (Status s = usable("Window::maximize"); !s) return s;
    gtk_window_maximize(gtk_window());
    return {};
}

Status WindowImpl::request_close() {
    if (Status s = usable("Window::request_close"); !s) return s;
    // The same path as the window manager's close request.
    cancel_dialogs_of(gtk_window());
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
    return {};
}

Status WindowImpl::eval(const std::string& script) {
    if (Status s = usable("Window::eval"); !s) return s;
    // The page runs nothing while WebKit's print dialog for a frame is open.
    cancel_frame_print(*this);
    // Queued in the web view, answered at once.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
}

Status WindowImpl::reload() {
    if (Status s = usable("Window::reload"); !s) return s;
    if (!view_health_reload(*this) && !page_watch_reload(*this)) webkit_web_view_reload(view_);
    return {};
}

Status WindowImpl::load_url(const std::string& url) {
    if (Status s = usable("Window::load_url"); !s) return s;
    webkit_web_view_load_uri(view_, url.c_str());
    return {};
}

bool WindowImpl::page_can_answer() const {
    check_loop_thread("Window::page_can_answer");
    return !destroyed_ && view_ != nullptr && view_health_page_can_answer(*this);
}

void WindowImpl::ask_to_close(CloseQuestion question, std::function<void(CloseAnswer)> on_answer) {
    if (Status s = usable("Window::ask_to_close"); !s) {
        // No window, no page to guard anything.
        post_to_loop([on_answer = std::move(on_answer)] {
            if (on_answer) on_answer(CloseAnswer::Close);
        });
        return;
    }
    ask_page_to_close(*this, std::move(question), std::move(on_answer));
}

void WindowImpl::stop_asking_to_close() {
    if (usable("Window::stop_asking_to_close")) stop_asking_page_to_close(*this);
}

Status WindowImpl::toggle_fullscreen() {
    if (Status s = usable("Window::toggle_fullscreen"); !s) return s;
    if (fullscreen) gtk_window_unfullscreen(gtk_window());
    else gtk_window_fullscreen(gtk_window());
    return {};
}

}  // namespace kiln::gtk
