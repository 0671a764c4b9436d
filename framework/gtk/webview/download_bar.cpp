// Each window's downloads list: a bar along the bottom of the window, made
// with the window's first allowed download and gone a while after its last
// one ended. A row per download shows its name, a progress bar and how much
// has arrived, how fast and how long is left, with Cancel while it runs and
// Show in Folder and Open once saved. One timer samples every running
// download a few times a second and stops when none runs; the launcher's
// progress is taken from the same samples.
#include <algorithm>
#include <memory>
#include <vector>

#include "core/download_progress.h"
#include "gtk/webview/downloads.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

// Download events come in by id through add, ended and settled, in that order, and each moves one
// row on a step; a call for an unknown id, or for a row in another state, does nothing. All bars
// hang off one process-wide registry, which the shared timer walks to sample rows and the lookup
// by id searches. A bar belongs to its revealer: whatever destroys that widget, the clear timer or
// the window closing, also frees the bar and its rows. Work that finishes later therefore keeps an
// id and looks the row up again.
constexpr char kBarKey[] = "kiln-download-bar";
constexpr guint kTickMs = 250;
// Long enough to reach for Show in Folder after the last one ended.
constexpr guint kClearSeconds = 30;
// Ended rows beyond this many make room for new ones, oldest first.
constexpr std::size_t kMaxRows = 6;

// Ending spans the gap between the web view finishing and the handler's answer. It counts as busy,
// so neither the clear timer nor make_room takes the row before settled arrives.
enum class State { Running, Ending, Saved, NotSaved };

struct Bar;

// Button callbacks hold a bare Row*, so rows live behind unique_ptr: the address stays the same
// when the vector grows or an earlier row is erased.
struct Row {
    Bar* bar = nullptr;
    std::uint64_t id = 0;
    std::string name;
    WebKitDownload* download = nullptr;  // a reference, while it runs
    State state = State::Running;
    // Meaningful only from Ending on; settled reads it to word a row that got no file.
    DownloadEvent::Outcome outcome = DownloadEvent::Outcome::Failed;
    core::RateMeter meter;
    std::filesystem::path file;
    std::string status_text;
    // The last fraction drawn. Starting at -1 makes even a first value of 0 differ by more than
    // the 0.001 threshold, so it is drawn.
    double fraction = -1;
    GtkWidget* box = nullptr;
    GtkWidget* name_label = nullptr;
    GtkWidget* progress = nullptr;
    GtkWidget* status = nullptr;
    GtkWidget* cancel = nullptr;
    GtkWidget* show = nullptr;
    GtkWidget* open = nullptr;

    // Only a row dropped while still running has a reference left here; ended releases it and
    // nulls the pointer otherwise.
    ~Row() {
        if (download != nullptr) g_object_unref(download);
    }
};

struct Bar {
    std::weak_ptr<AppImpl> app;
    GtkWindow* window = nullptr;
    GtkWidget* revealer = nullptr;
    GtkWidget* list = nullptr;
    std::vector<std::unique_ptr<Row>> rows;
    guint clear_timer = 0;
};

// A tick of 0 means no timer is running. The app is the one given with the latest add, and
// receives the launcher's progress.
struct Registry {
    std::vector<Bar*> bars;
    guint tick = 0;
    std::weak_ptr<AppImpl> app;
};

Registry& registry() {
    static Registry r;
    return r;
}

// An empty description leaves an earlier one in place; it does not clear it.
void set_accessible(GtkWidget* widget, const std::string& name, const std::string& description = {}) {
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    if (accessible == nullptr) return;
    atk_object_set_name(accessible, name.c_str());
    if (!description.empty()) atk_object_set_description(accessible, description.c_str());
}

// Unchanged text returns early, which spares the label and the accessibility tree needless
// updates. The progress bar's accessible name uses row.name as it stands now, so set_name has to
// come first.
void set_status(Row& row, const std::string& text) {
    if (text == row.status_text) return;
    row.status_text = text;
    gtk_label_set_text(GTK_LABEL(row.status), text.c_str());
    set_accessible(row.progress, "Progress of " + row.name, text);
}

// Gives a total only when it can be compared with the bytes received. A length of 0 counts as
// unknown, which also keeps sample from dividing by zero.
std::optional<std::uint64_t> total_of(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    SoupMessageHeaders* headers = response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
    if (headers == nullptr) {
        // blob: and data: downloads carry no headers, but a length.
        const guint64 length = response != nullptr ? webkit_uri_response_get_content_length(response) : 0;
        return length > 0 ? std::optional<std::uint64_t>(length) : std::nullopt;
    }
    if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return std::nullopt;
    // The length of an encoded body is not the file's.
    if (const char* encoding = soup_message_headers_get_one(headers, "Content-Encoding");
        encoding != nullptr && g_ascii_strcasecmp(encoding, "identity") != 0)
        return std::nullopt;
    const goffset length = soup_message_headers_get_content_length(headers);
    return length > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt;
}

// Needs a row whose download is still held. The meter is fed before the text is built, because the
// text includes the rate.
core::Transfer sample(Row& row, double now) {
    core::Transfer t;
    t.received = webkit_download_get_received_data_length(row.download);
    t.total = total_of(row.download);
    row.meter.add(now, t.received);
    if (t.total) {
        const double fraction = std::min(1.0, static_cast<double>(t.received) / static_cast<double>(*t.total));
        // The stored value moves only when drawn, so small steps add up. Of 1,000,000 bytes, 600
        // more is 0.0006 and is skipped; another 600 makes 0.0012 and is drawn.
        if (std::abs(fraction - row.fraction) >= 0.001) {
            row.fraction = fraction;
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(row.progress), fraction);
        }
    } else if (t.received > 0) {
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(row.progress));
    }
    set_status(row, core::progress_text(t.received, t.total, row.meter.rate()));
    return t;
}

double now_seconds() { return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC; }

void stop_ticking() {
    Registry& r = registry();
    if (r.tick != 0) g_source_remove(r.tick);
    r.tick = 0;
}

// Samples every running download; true while any runs.
bool refresh() {
    Registry& r = registry();
    const double now = now_seconds();
    std::vector<core::Transfer> running;
    for (Bar* bar : r.bars)
        for (auto& row : bar->rows)
            if (row->state == State::Running && row->download != nullptr) running.push_back(sample(*row, now));
    if (auto app = r.app.lock()) {
        // An empty optional is passed only when nothing runs. Downloads running without an overall
        // value pass 0.0, so the two cases stay distinct.
        if (running.empty()) set_launcher_progress(*app, std::nullopt);
        else set_launcher_progress(*app, core::overall_progress(running).value_or(0.0));
    }
    return !running.empty();
}

// Returning G_SOURCE_REMOVE already ends the source, so the id is zeroed here; a later
// stop_ticking would otherwise remove a source that is gone.
gboolean on_tick(gpointer) {
    if (refresh()) return G_SOURCE_CONTINUE;
    registry().tick = 0;
    return G_SOURCE_REMOVE;
}

void start_ticking() {
    Registry& r = registry();
    if (r.tick == 0) r.tick = g_timeout_add(kTickMs, on_tick, nullptr);
}

// The pointer lasts only as long as the row, which make_room or the end of the bar can remove.
// Keep the id across anything asynchronous.
Row* find(std::uint64_t id) {
    for (Bar* bar : registry().bars)
        for (auto& row : bar->rows)
            if (row->id == id) return row.get();
    return nullptr;
}

gboolean on_clear(gpointer data) {
    auto* bar = static_cast<Bar*>(data);
    // Zeroed first because the destroy below runs on_bar_destroyed at once, which would otherwise
    // remove the very source being dispatched. That handler also frees the bar, so nothing may
    // touch it afterwards.
    bar->clear_timer = 0;
    gtk_widget_destroy(bar->revealer);  // the bar goes with it
    return G_SOURCE_REMOVE;
}

void on_bar_destroyed(GtkWidget*, gpointer data) {
    auto* bar = static_cast<Bar*>(data);
    if (bar->clear_timer != 0) g_source_remove(bar->clear_timer);
    if (g_object_get_data(G_OBJECT(bar->window), kBarKey) == bar) g_object_set_data(G_OBJECT(bar->window), kBarKey, nullptr);
    // The bar leaves the registry before it is freed, since the refresh below walks every
    // registered bar. Its downloads are not cancelled here; their later ended and settled calls
    // simply find no row.
    auto& bars = registry().bars;
    bars.erase(std::remove(bars.begin(), bars.end(), bar), bars.end());
    delete bar;
    // Downloads of a closed window no longer show on the launcher.
    if (!refresh()) stop_ticking();
}

bool idle(const Bar& bar) {
    return std::none_of(bar.rows.begin(), bar.rows.end(),
                        [](const auto& row) { return row->state == State::Running || row->state == State::Ending; });
}

// Restarts the countdown, or drops it while a row is busy. If two downloads settle at 0 and 20
// seconds, the first call finds the other busy and sets no timer; the second sets one that fires
// at about 50.
void clear_later(Bar& bar) {
    if (bar.clear_timer != 0) g_source_remove(bar.clear_timer);
    bar.clear_timer = idle(bar) ? g_timeout_add_seconds(kClearSeconds, on_clear, &bar) : 0;
}

Bar& bar_for(WindowImpl& window, std::weak_ptr<AppImpl> app) {
    GtkWindow* win = window.gtk_window();
    if (auto* bar = static_cast<Bar*>(g_object_get_data(G_OBJECT(win), kBarKey)); bar != nullptr) return *bar;
    auto* bar = new Bar;
    bar->app = std::move(app);
    bar->window = win;
    bar->revealer = gtk_revealer_new();
    gtk_revealer_set_transition_type(GTK_REVEALER(bar->revealer), GTK_REVEALER_TRANSITION_TYPE_NONE);
    GtkWidget* frame = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(frame), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
    bar->list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    g_object_set(bar->list, "margin-start", 10, "margin-end", 10, "margin-top", 6, "margin-bottom", 6, nullptr);
    gtk_box_pack_start(GTK_BOX(frame), bar->list, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(bar->revealer), frame);
    set_accessible(bar->list, "Downloads");
    // At the bottom edge, below the web view.
    gtk_box_pack_end(window.box(), bar->revealer, FALSE, FALSE, 0);
    // Among children packed at the end, the first in order sits outermost, so position 0 puts the
    // bar below any others packed that way.
    gtk_box_reorder_child(window.box(), bar->revealer, 0);
    g_object_set_data(G_OBJECT(win), kBarKey, bar);
    g_signal_connect(bar->revealer, "destroy", G_CALLBACK(on_bar_destroyed), bar);
    gtk_widget_show_all(bar->revealer);
    gtk_revealer_set_reveal_child(GTK_REVEALER(bar->revealer), TRUE);
    registry().bars.push_back(bar);
    return *bar;
}

GtkWidget* button(const char* label, GCallback on_click, Row* row) {
    GtkWidget* b = gtk_button_new_with_label(label);
    gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
    g_signal_connect(b, "clicked", on_click, row);
    return b;
}

// Only asks for the cancel; the row changes when ended is called for it.
void on_cancel(GtkButton*, gpointer data) {
    auto* row = static_cast<Row*>(data);
    if (row->state == State::Running && row->download != nullptr) cancel_download(row->download);
}

void on_show(GtkButton*, gpointer data) {
    auto* row = static_cast<Row*>(data);
    if (auto app = row->bar->app.lock(); app && row->state == State::Saved) show_in_folder(*app, row->file);
}

void on_open(GtkButton*, gpointer data) {
    auto* row = static_cast<Row*>(data);
    if (auto app = row->bar->app.lock(); app && row->state == State::Saved) open_saved_file(*app, row->file);
}

// Runs before the new row is added: six rows become five, then six again. Oldest means first
// added, not first ended. If all six are still busy nothing is removed and the list grows to
// seven.
void make_room(Bar& bar) {
    while (bar.rows.size() >= kMaxRows) {
        auto it = std::find_if(bar.rows.begin(), bar.rows.end(), [](const auto& row) {
            return row->state == State::Saved || row->state == State::NotSaved;
        });
        if (it == bar.rows.end()) return;
        // The widgets go before the Row, so no button is left holding a freed pointer.
        gtk_widget_destroy((*it)->box);
        bar.rows.erase(it);
    }
}

void set_name(Row& row, const std::string& name) {
    row.name = name;
    gtk_label_set_text(GTK_LABEL(row.name_label), name.c_str());
    gtk_widget_set_tooltip_text(row.name_label, name.c_str());
    set_accessible(row.box, "Download " + name);
}

}  // namespace

namespace download_bar {

void add(WindowImpl& window, WebKitDownload* download, std::uint64_t id, const std::string& name) {
    AppHandle handle = window.app();
    auto* impl = handle ? dynamic_cast<AppImpl*>(&handle.backend()) : nullptr;
    if (impl == nullptr || !window.alive()) return;
    registry().app = impl->weak_from_this();
    Bar& bar = bar_for(window, impl->weak_from_this());
    make_room(bar);

    auto row = std::make_unique<Row>();
    row->bar = &bar;
    row->id = id;
    // Keeps the download readable for the timer until ended or the row's destructor lets go.
    row->download = WEBKIT_DOWNLOAD(g_object_ref(download));
    Row* r = row.get();
    r->box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    // Rows keep one height whether they show buttons or not.
    gtk_widget_set_size_request(r->box, -1, 34);
    r->name_label = gtk_label_new(nullptr);
    gtk_label_set_ellipsize(GTK_LABEL(r->name_label), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_width_chars(GTK_LABEL(r->name_label), 16);
    gtk_label_set_max_width_chars(GTK_LABEL(r->name_label), 40);
    gtk_label_set_xalign(GTK_LABEL(r->name_label), 0);
    r->progress = gtk_progress_bar_new();
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(r->progress), 0.1);
    gtk_widget_set_hexpand(r->progress, TRUE);
    gtk_widget_set_valign(r->progress, GTK_ALIGN_CENTER);
    r->status = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(r->status), 0);
    gtk_label_set_ellipsize(GTK_LABEL(r->status), PANGO_ELLIPSIZE_END);
    // One width whatever it says: its text changes four times a second, and a
    // label that changed size would lay the whole window out again each time.
    gtk_label_set_width_chars(GTK_LABEL(r->status), 48);
    gtk_label_set_max_width_chars(GTK_LABEL(r->status), 48);
    r->cancel = button("Cancel", G_CALLBACK(on_cancel), r);
    r->show = button("Show in Folder", G_CALLBACK(on_show), r);
    r->open = button("Open", G_CALLBACK(on_open), r);
    // Keeps both buttons hidden through gtk_widget_show_all; settled shows them one by one.
    gtk_widget_set_no_show_all(r->show, TRUE);
    gtk_widget_set_no_show_all(r->open, TRUE);
    gtk_box_pack_start(GTK_BOX(r->box), r->name_label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(r->box), r->progress, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(r->box), r->status, FALSE, FALSE, 0);
    // Children packed at the end fill inwards from the edge, so Open is outermost, then Show in
    // Folder, then Cancel.
    gtk_box_pack_end(GTK_BOX(r->box), r->open, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(r->box), r->show, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(r->box), r->cancel, FALSE, FALSE, 0);
    set_name(*r, name);
    set_accessible(r->cancel, "Cancel the download of " + name);
    gtk_box_pack_start(GTK_BOX(bar.list), r->box, FALSE, FALSE, 0);
    gtk_widget_show_all(r->box);
    bar.rows.push_back(std::move(row));
    // Comes after the push, so the new running row is seen and stops any countdown left from
    // earlier downloads.
    clear_later(bar);
    set_status(*r, core::progress_text(0, std::nullopt, std::nullopt));
    start_ticking();
}

void ended(std::uint64_t id, DownloadEvent::Outcome outcome) {
    Row* row = find(id);
    if (row == nullptr || row->state != State::Running) return;
    // A last sample, taken while the download is still held, brings the bar up to the final byte
    // count. Cancelled and failed rows keep their last drawn progress.
    if (outcome != DownloadEvent::Outcome::Cancelled && outcome != DownloadEvent::Outcome::Failed)
        sample(*row, now_seconds());
    row->state = State::Ending;
    row->outcome = outcome;
    g_object_unref(row->download);
    row->download = nullptr;
    gtk_widget_hide(row->cancel);
    set_status(*row, "Finishing\xE2\x80\xA6");
    // Updates the launcher without waiting for the next tick, and stops the timer if this was the
    // last one running.
    if (!refresh()) stop_ticking();
}

void settled(std::uint64_t id, const DownloadAnswer& answer) {
    Row* row = find(id);
    if (row == nullptr || row->state != State::Ending) return;
    gtk_widget_hide(row->progress);
    if (answer.file) {
        row->state = State::Saved;
        row->file = *answer.file;
        gchar* name = g_filename_display_name(row->file.filename().c_str());
        // The final file name can differ from the one given to add, so the label, tooltip and
        // accessible name are all set again.
        set_name(*row, name);
        g_free(name);
        set_status(*row, answer.note.empty() ? std::string("Done") : answer.note);
        set_accessible(row->show, "Show " + row->name + " in its folder");
        gtk_widget_show(row->show);
        // Captures the id and not the row, which may be gone by the time the facts arrive. A note
        // from the handler takes precedence over the size text.
        inspect_saved_file(row->file, [id, note = answer.note](SavedFileFacts facts) {
            Row* saved = find(id);
            if (saved == nullptr || saved->state != State::Saved) return;
            if (facts.size && note.empty()) set_status(*saved, "Done \xC2\xB7 " + core::format_bytes(*facts.size));
            // Anything but a document or media file is only shown in its folder.
            if (!facts.opens) return;
            set_accessible(saved->open, "Open " + saved->name);
            gtk_widget_show(saved->open);
        });
    } else {
        row->state = State::NotSaved;
        // Any outcome but Cancelled reads as Failed here, even a complete download whose handler
        // gave no file.
        const char* what = row->outcome == DownloadEvent::Outcome::Cancelled ? "Cancelled" : "Failed";
        set_status(*row, answer.note.empty() ? std::string(what) : answer.note);
    }
    // The status label cuts long text short, so the tooltip carries the whole note.
    if (!answer.note.empty()) gtk_widget_set_tooltip_text(row->status, answer.note.c_str());
    // Must follow the change of state: while the row is still Ending the bar counts as busy and no
    // countdown would start.
    clear_later(*row->bar);
}

}  // namespace download_bar

}  // namespace kiln::gtk
