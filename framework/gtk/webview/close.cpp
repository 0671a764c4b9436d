// Asking a window's page whether it may be closed, as a browser does before
// it closes a page (Window::ask_to_close).
//
// WebKitGTK facts this file leans on (2.50, 4.1 API, checked on this stack):
// - webkit_web_view_try_close runs the page's "beforeunload". A page without
//   a handler lets go at once: "close" is emitted from inside the call. A
//   handler that asks, once the user has interacted with the page (a click
//   in one of its frames is enough), brings a BEFORE_UNLOAD_CONFIRM script
//   dialog; confirmed, "close" follows; refused, nothing does. Without that
//   interaction the page lets go as if it had no handler.
// - A page that does not answer (its script in an endless loop) is let go by
//   WebKit itself: "close" comes about 50 ms after the call.
// - "is-web-process-responsive" stays TRUE for a page that loops while no
//   input reaches it: a hint that a page cannot answer, never a proof that
//   it can.
// The question is ours, not WebKit's own dialog: its answer has to be known
// (a "stay" makes no signal), and it has to go away when the application
// stops waiting.
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

constexpr const char* kKey = "kiln-close-asking";
constexpr std::string_view kTarget = "kiln";
// The page's time to let go or to ask; WebKit itself gives one that does not
// answer much less.
constexpr auto kPageLimit = std::chrono::seconds(2);

using Answer = std::function<void(CloseAnswer)>;

struct Asking {
    std::weak_ptr<WindowImpl> window;
    WebKitWebView* view = nullptr;
    bool active = false;
    // Told apart by round: a question taken away answers late, and is not heard.
    std::uint64_t round = 0;
    CloseQuestion question;
    std::vector<Answer> waiting;
    WebKitScriptDialog* confirmation = nullptr;  // the page's, held while the question is shown
    GtkWidget* box = nullptr;                   // the question
    TimerHandle limit;
};

Asking* asking_of(WebKitWebView* view) {
    return view != nullptr ? static_cast<Asking*>(g_object_get_data(G_OBJECT(view), kKey)) : nullptr;
}

void answer_later(std::vector<Answer> waiting, CloseAnswer answer) {
    for (auto& on_answer : waiting)
        post_to_loop([on_answer = std::move(on_answer), answer] {
            if (on_answer) on_answer(answer);
        });
}

// Ends the round: the page's confirmation answered (the page goes only on
// Close), the question gone, and, when `tell`, every waiting caller answered.
void finish(Asking& a, CloseAnswer answer, bool tell) {
    if (!a.active) return;
    a.active = false;
    ++a.round;
    a.limit.cancel();
    if (WebKitScriptDialog* confirmation = std::exchange(a.confirmation, nullptr)) {
        webkit_script_dialog_confirm_set_confirmed(confirmation, answer == CloseAnswer::Close);
        webkit_script_dialog_close(confirmation);
        webkit_script_dialog_unref(confirmation);
    }
    if (GtkWidget* box = std::exchange(a.box, nullptr)) gtk_widget_destroy(box);
    auto waiting = std::move(a.waiting);
    a.waiting.clear();
    if (tell) answer_later(std::move(waiting), answer);
}

void on_close(WebKitWebView* view, gpointer) {
    // Also a page's own window.close(): while it is being asked, it lets go.
    if (Asking* a = asking_of(view); a != nullptr && a->active) finish(*a, CloseAnswer::Close, true);
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    if (Asking* a = asking_of(view); a != nullptr && a->active) finish(*a, CloseAnswer::Close, true);
}

void show_question(Asking& a) {
    auto window = a.window.lock();
    if (!window || !window->alive()) return finish(a, CloseAnswer::Close, true);
    GtkWidget* box = gtk_message_dialog_new(window->gtk_window(),
                                            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", a.question.message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), a.question.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(box), a.question.leave_button.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_add_button(GTK_DIALOG(box), a.question.stay_button.c_str(), GTK_RESPONSE_REJECT);
    // Return, Escape and the box's own close button all stay.
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_REJECT);
    a.box = box;
    present_dialog(box, [view = a.view, round = a.round](GtkDialog*, int response) {
        Asking* now = asking_of(view);
        if (now == nullptr || !now->active || now->round != round) return;
        now->box = nullptr;  // present_dialog destroys it
        finish(*now, response == GTK_RESPONSE_ACCEPT ? CloseAnswer::Close : CloseAnswer::Stay, true);
    });
}

}  // namespace

void attach_close_asking(WindowImpl& window) {
    WebKitWebView* view = window.web_view();
    auto* a = new Asking();
    a->window = window.weak_from_this();
    a->view = view;
    g_object_set_data_full(G_OBJECT(view), kKey, a, [](gpointer p) {
        auto* gone = static_cast<Asking*>(p);
        gone->limit.cancel();
        if (gone->confirmation != nullptr) webkit_script_dialog_unref(gone->confirmation);
        delete gone;
    });
    g_signal_connect(view, "close", G_CALLBACK(on_close), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), nullptr);
}

void ask_page_to_close(WindowImpl& window, CloseQuestion question, Answer on_answer) {
    Asking* a = asking_of(window.web_view());
    if (a == nullptr || !window.page_can_answer() || !webkit_web_view_get_is_web_process_responsive(a->view)) {
        answer_later({std::move(on_answer)}, CloseAnswer::Close);
        return;
    }
    a->waiting.push_back(std::move(on_answer));
    if (a->active) return;
    a->active = true;
    a->question = std::move(question);
    a->limit = start_timeout(kPageLimit, [view = a->view, round = a->round] {
        Asking* now = asking_of(view);
        if (now == nullptr || !now->active || now->round != round || now->box != nullptr) return;
        log(Level::Info, kTarget, "the page neither let go nor asked in time; taking it as letting go");
        finish(*now, CloseAnswer::Close, true);
    });
    webkit_web_view_try_close(a->view);
}

void stop_asking_page_to_close(WindowImpl& window) {
    if (Asking* a = asking_of(window.web_view())) finish(*a, CloseAnswer::Close, false);
}

bool close_asking_takes(WebKitWebView* view, WebKitScriptDialog* dialog) {
    Asking* a = asking_of(view);
    if (a == nullptr || !a->active || a->confirmation != nullptr ||
        webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
        return false;
    a->confirmation = webkit_script_dialog_ref(dialog);
    a->limit.cancel();  // the user takes the time they need
    show_question(*a);
    return true;
}

}  // namespace kiln::gtk
