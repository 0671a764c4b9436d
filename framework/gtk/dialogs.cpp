// The application's dialogs: message boxes and the save dialog, both
// answered through a callback.
#include <optional>
#include <utility>

#include "gtk/internal.h"

namespace kiln::gtk {

namespace {

// The share of the screen's work area a scrollable message may take; the
// rest is left for the box's title bar, icon and buttons.
constexpr double kScrollableShare = 0.5;

class GtkDialogs final : public Service, public DialogService {
    // Moves the box's message into a scrolled area that is as tall as the
    // text up to a part of the work area, and scrolls beyond that.
    static void scroll_message(GtkMessageDialog* dialog) {
        GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
        GList* children = gtk_container_get_children(GTK_CONTAINER(area));
        GtkWidget* label = children != nullptr && GTK_IS_LABEL(children->data) ? GTK_WIDGET(children->data) : nullptr;
        g_list_free(children);
        if (label == nullptr) return;

        int height = 600;
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
        if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
        if (monitor != nullptr) {
            GdkRectangle work{};
            gdk_monitor_get_workarea(monitor, &work);
            if (work.height > 0) height = work.height;
        }

        GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
        GtkScrolledWindow* sw = GTK_SCROLLED_WINDOW(scroller);
        gtk_scrolled_window_set_policy(sw, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_propagate_natural_width(sw, TRUE);
        gtk_scrolled_window_set_propagate_natural_height(sw, TRUE);
        gtk_scrolled_window_set_max_content_height(sw, static_cast<int>(height * kScrollableShare));
        g_object_ref(label);
        gtk_container_remove(GTK_CONTAINER(area), label);
        // A word wider than the box breaks rather than widening it.
        gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
        // Without a frame, so a message that fits looks as in any box.
        GtkWidget* viewport = gtk_viewport_new(nullptr, nullptr);
        gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
        gtk_container_add(GTK_CONTAINER(viewport), label);
        g_object_unref(label);
        gtk_container_add(GTK_CONTAINER(scroller), viewport);
        gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
        gtk_box_reorder_child(GTK_BOX(area), scroller, 0);
    }

public:
    Status start(AppImpl& app) override {
        app.dialog_ = this;
        return {};
    }

    void message(MessageBox box, std::function<void(bool)> on_answer) override {
        check_loop_thread("DialogService::message");
        GtkMessageType type = GTK_MESSAGE_INFO;
        if (box.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
        if (box.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                   box.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
        if (box.scrollable) scroll_message(GTK_MESSAGE_DIALOG(dialog));
        if (box.buttons) {
            gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
            gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons->second.c_str(), GTK_RESPONSE_REJECT);
        } else {
            gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_ACCEPT);
        }
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        present_dialog(dialog, [on_answer = std::move(on_answer)](GtkDialog*, int response) {
            if (on_answer) on_answer(response == GTK_RESPONSE_ACCEPT);
        });
    }

    void save_file(const std::string& title, const std::optional<std::filesystem::path>& folder,
                   const std::optional<std::string>& file_name, const Window* owner,
                   std::function<void(std::optional<std::filesystem::path>)> on_answer) override {
        check_loop_thread("DialogService::save_file");
        GtkWindow* parent = nullptr;
        if (owner != nullptr) {
            if (auto* impl = dynamic_cast<WindowImpl*>(&owner->backend()); impl != nullptr && impl->alive())
                parent = impl->gtk_window();
        }
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? "Save File" : title.c_str(), parent,
                                                        GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                        "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        if (dialog == nullptr) {
            if (on_answer) on_answer(std::nullopt);
            return;
        }
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        if (folder && !folder->empty()) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
        if (file_name && !file_name->empty()) gtk_file_chooser_set_current_name(chooser, file_name->c_str());
        present_dialog(dialog, [on_answer = std::move(on_answer)](GtkDialog* d, int response) {
            std::optional<std::filesystem::path> chosen;
            if (d != nullptr && response == GTK_RESPONSE_ACCEPT) {
                if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)); path != nullptr) {
                    chosen = std::filesystem::path(path);
                    g_free(path);
                }
            }
            if (on_answer) on_answer(std::move(chosen));
        });
    }
};

}  // namespace

std::unique_ptr<Service> make_dialog_service() { return std::make_unique<GtkDialogs>(); }

}  // namespace kiln::gtk
