// Pasted images and dropped files, handed to the app's own top document as
// a browser hands them over: a paste event whose clipboardData holds the
// image as a File, a drop event whose dataTransfer holds the files.
//
// Measured on this stack (WebKitGTK 2.50, GTK 3.24, X11):
// - Paste: the paste event's clipboardData lists no types and no files
//   whatever the clipboard holds (getData still reads text and HTML). With
//   only an image there (a screenshot tool's image/png), getData gives
//   nothing and WebKit, unless the page cancels, inserts the image itself
//   as <img src="blob:..."> into an editable element: the page's own
//   upload never runs.
// - Drop: files dragged from a file manager (text/uri-list of file: URIs)
//   reach the page as types ["text/uri-list", "text/html"], no files, and
//   getData("text/uri-list") empty. A page that does not take the drag gets
//   no drop event and the view stays where it is.
// - Script message replies carry JSON values only: an ArrayBuffer arrives as
//   an empty object.
//
// So a module in the bridge's world (page_calls.cpp; the page cannot
// reach it) stands in for WebKit there:
// - a trusted paste that gives the page nothing is cancelled, the image is
//   read from the clipboard here (image/png first, else the first image
//   type offered), and the module dispatches a paste event with it to the
//   same target; a page that does not cancel that one gets the image
//   inserted into an editable target, as WebKit would have done. Text and
//   HTML pastes are WebKit's, untouched.
// - a drag over the view is told to the module here as it enters (the
//   files' names and types, from their addresses alone); the module shows
//   the page dragenter, dragover and dragleave events listing the files
//   (empty stand-ins: no contents before the drop), and takes WebKit's own
//   so that WebKit never acts on the files itself. On a drop the page took,
//   the files are read here and the module dispatches a drop event with
//   them. A drop the page did not take does nothing.
// The contents travel as base64 pieces of at most 1 MiB, one request each,
// so that no single answer holds the event loop for long; what one paste
// or drop hands over is bounded (kMaxBytes, 64 MiB; kMaxFiles files), and
// a file past that is left out with a line in the log. Links and text
// dragged from elsewhere stay WebKit's, under the navigation policy.
#include "gtk/webview/transfer.h"

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "kiln/log.h"

namespace kiln::gtk {

namespace {

constexpr const char* kKey = "kiln-transfers";
constexpr std::string_view kTarget = "kiln";
constexpr guint64 kMaxBytes = 64ull * 1024 * 1024;
constexpr std::size_t kMaxFiles = 256;
constexpr gsize kChunk = 1024 * 1024;
// Transfers the page has not pulled in time are let go.
constexpr std::size_t kKept = 3;
constexpr gint64 kKeptUs = 60 * G_USEC_PER_SEC;

constexpr const char* kModule = R"JS((request) => {
  "use strict";
  const bytes = (text) => {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
    const binary = atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  };
  // The files of a transfer the native side holds, a piece at a time.
  const pull = async (answer) => {
    const files = [];
    for (let index = 0; index < answer.items.length; index++) {
      const item = answer.items[index];
      const parts = [];
      for (let offset = 0; offset < item.size;) {
        const part = bytes(await request("transfer.chunk", { transfer: answer.transfer, item: index, offset }));
        if (part.length === 0) throw new Error("the transfer ended early");
        parts.push(part);
        offset += part.length;
      }
      files.push(new File(parts, item.name, { type: item.type, lastModified: item.lastModified }));
    }
    return files;
  };
  const within = (target) => (target && target.isConnected ? target : document.activeElement || document.body);

  window.addEventListener("paste", (event) => {
    const data = event.clipboardData;
    if (!event.isTrusted || !data || data.files.length > 0 || data.getData("text/plain") !== "" ||
        data.getData("text/html") !== "") return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const target = event.target;
    request("paste.image").then(async (answer) => {
      if (!answer) return;
      const files = await pull(answer);
      const transfer = new DataTransfer();
      for (const file of files) transfer.items.add(file);
      const at = within(target);
      const pasted = new ClipboardEvent("paste",
                                        { bubbles: true, cancelable: true, composed: true, clipboardData: transfer });
      if (at.dispatchEvent(pasted) && at.isContentEditable) {
        for (const file of files) document.execCommand("insertImage", false, URL.createObjectURL(file));
      }
    }).catch(() => {});
  }, true);

  let drag = null;  // the drag over the view, when it carries files: { serial, files: [{ name, type }] }
  let taken = false;  // the page took it at the last dragenter or dragover
  Object.defineProperty(window, "__kilnDrag", {
    value: (next) => {
      const files = next && Array.isArray(next.files) && next.files.length > 0 ? next : null;
      if (!files || !drag || files.serial !== drag.serial) taken = false;
      drag = files;
    },
  });
  const fields = (event, dataTransfer) => ({
    bubbles: event.bubbles, cancelable: event.cancelable, composed: true, view: window, detail: event.detail,
    screenX: event.screenX, screenY: event.screenY, clientX: event.clientX, clientY: event.clientY,
    ctrlKey: event.ctrlKey, shiftKey: event.shiftKey, altKey: event.altKey, metaKey: event.metaKey,
    button: event.button, buttons: event.buttons, relatedTarget: event.relatedTarget, dataTransfer,
  });
  // On the way, the files' names and types; their contents come with the drop.
  const outline = () => {
    const transfer = new DataTransfer();
    for (const file of drag.files) transfer.items.add(new File([], file.name, { type: file.type }));
    return transfer;
  };
  for (const type of ["dragenter", "dragover", "dragleave"]) {
    window.addEventListener(type, (event) => {
      if (!event.isTrusted || !drag) return;
      event.stopImmediatePropagation();
      const cancelled = !event.target.dispatchEvent(new DragEvent(type, fields(event, outline())));
      if (type === "dragleave") return;
      taken = cancelled;
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = taken ? "copy" : "none";
    }, true);
  }
  window.addEventListener("drop", (event) => {
    if (!event.isTrusted || !drag) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const { serial } = drag;
    const wanted = taken;
    const target = event.target;
    const init = fields(event, null);
    drag = null;
    taken = false;
    if (!wanted) return;
    request("drop.files", { serial }).then(async (answer) => {
      if (!answer) return;
      const transfer = new DataTransfer();
      for (const file of await pull(answer)) transfer.items.add(file);
      init.dataTransfer = transfer;
      within(target).dispatchEvent(new DragEvent("drop", init));
    }).catch(() => {});
  }, true);
})JS";

struct Item {
    std::string name;
    std::string type;
    gint64 last_modified = 0;  // ms since the epoch
    GBytes* data = nullptr;
};

struct Transfer {
    unsigned id = 0;
    gint64 made = 0;
    std::vector<Item> items;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    Transfer(Transfer&& other) noexcept
        : id(other.id), made(other.made), items(std::exchange(other.items, {})) {}
    Transfer& operator=(Transfer&& other) noexcept {
        std::swap(id, other.id);
        std::swap(made, other.made);
        std::swap(items, other.items);
        return *this;
    }
    ~Transfer() {
        for (Item& item : items)
            if (item.data != nullptr) g_bytes_unref(item.data);
    }
};

// One view's transfers and the drag over it.
struct Transfers {
    std::deque<Transfer> held;
    unsigned next_transfer = 0;
    GdkDragContext* drag = nullptr;  // a reference: its address is never another drag's
    unsigned serial = 0;
    std::vector<std::string> files;  // file: addresses of the drag
    bool dropped = false;

    ~Transfers() {
        if (drag != nullptr) g_object_unref(drag);
    }
};

Transfers* transfers_of(WebKitWebView* view) {
    return view != nullptr ? static_cast<Transfers*>(g_object_get_data(G_OBJECT(view), kKey)) : nullptr;
}

// A module's request until it is answered; answered as failed if dropped.
class Pending {
public:
    Pending(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~Pending() {
        if (reply_ != nullptr) fail("the request was dropped");
        g_object_unref(context_);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    void answer_json(const nlohmann::json& value) {
        const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        answer(jsc_value_new_from_json(context_, text.c_str()));
    }
    void answer_string(const char* text) { answer(jsc_value_new_string(context_, text)); }
    void fail(const std::string& message) {
        if (reply_ == nullptr) return;
        webkit_script_message_reply_return_error_message(reply_, message.c_str());
        webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    }

private:
    void answer(JSCValue* value) {
        if (reply_ == nullptr) {
            g_object_unref(value);
            return;
        }
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// What the module learns of a transfer before it pulls the contents.
nlohmann::json outline(const Transfer& transfer, std::size_t left_out) {
    nlohmann::json items = nlohmann::json::array();
    for (const Item& item : transfer.items)
        items.push_back({{"name", item.name},
                         {"type", item.type},
                         {"size", g_bytes_get_size(item.data)},
                         {"lastModified", item.last_modified}});
    return {{"transfer", transfer.id}, {"items", std::move(items)}, {"leftOut", left_out}};
}

// Held for the module to pull; answered with its outline.
void hand_over(WebKitWebView* view, std::vector<Item> items, std::size_t left_out, Pending& pending) {
    Transfers* transfers = transfers_of(view);
    if (transfers == nullptr || items.empty()) {
        for (Item& item : items) g_bytes_unref(item.data);
        pending.answer_json(nullptr);
        return;
    }
    const gint64 now = g_get_monotonic_time();
    while (!transfers->held.empty() &&
           (transfers->held.size() >= kKept || now - transfers->held.front().made > kKeptUs))
        transfers->held.pop_front();
    Transfer transfer;
    transfer.id = ++transfers->next_transfer;
    transfer.made = now;
    transfer.items = std::move(items);
    pending.answer_json(outline(transfer, left_out));
    transfers->held.push_back(std::move(transfer));
}

std::string mime_type(const char* content_type) {
    if (content_type == nullptr) return "";
    gchar* mime = g_content_type_get_mime_type(content_type);
    std::string type = mime != nullptr ? mime : "";
    g_free(mime);
    // Browsers give an unknown kind of file no type.
    return type == "application/octet-stream" ? "" : type;
}

gint64 now_ms() { return g_get_real_time() / 1000; }

// ---- the clipboard's image ----

struct PasteRead {
    std::weak_ptr<WindowImpl> window;
    std::unique_ptr<Pending> pending;
    std::string type;
};

std::string image_name(const std::string& type) {
    if (type == "image/png") return "image.png";
    if (type == "image/jpeg") return "image.jpg";
    if (type == "image/gif") return "image.gif";
    if (type == "image/webp") return "image.webp";
    if (type == "image/bmp") return "image.bmp";
    return "image";
}

void on_image(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
    std::unique_ptr<PasteRead> read(static_cast<PasteRead*>(data));
    auto window = read->window.lock();
    if (!window || !window->alive()) return;
    const gint length = selection != nullptr ? gtk_selection_data_get_length(selection) : -1;
    if (length <= 0) {
        read->pending->answer_json(nullptr);
        return;
    }
    if (static_cast<guint64>(length) > kMaxBytes) {
        log(Level::Warn, kTarget,
            "did not paste an image of " + std::to_string(length) + " bytes: more than a paste may hand to the page");
        read->pending->answer_json(nullptr);
        return;
    }
    std::vector<Item> items(1);
    items[0].name = image_name(read->type);
    items[0].type = read->type;
    items[0].last_modified = now_ms();
    items[0].data = g_bytes_new(gtk_selection_data_get_data(selection), static_cast<gsize>(length));
    hand_over(window->web_view(), std::move(items), 0, *read->pending);
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
    std::unique_ptr<PasteRead> read(static_cast<PasteRead*>(data));
    GdkAtom chosen = GDK_NONE;
    for (gint i = 0; i < count && atoms != nullptr; ++i) {
        gchar* name = gdk_atom_name(atoms[i]);
        const std::string type = name != nullptr ? name : "";
        g_free(name);
        if (type == "image/png") {
            chosen = atoms[i];
            read->type = type;
            break;
        }
        if (chosen == GDK_NONE && type.rfind("image/", 0) == 0) {
            chosen = atoms[i];
            read->type = type;
        }
    }
    if (chosen == GDK_NONE) {
        read->pending->answer_json(nullptr);
        return;
    }
    gtk_clipboard_request_contents(clipboard, chosen, on_image, read.release());
}

void read_pasted_image(WindowImpl& window, std::unique_ptr<Pending> pending) {
    GtkClipboard* clipboard =
        gtk_clipboard_get_for_display(gtk_widget_get_display(GTK_WIDGET(window.gtk_window())), GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_targets(clipboard, on_targets,
                                  new PasteRead{window.weak_from_this(), std::move(pending), {}});
}

// ---- the dropped files ----

constexpr const char* kInfo = G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_SIZE
                              "," G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME "," G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE
                              "," G_FILE_ATTRIBUTE_TIME_MODIFIED;

// One file at a time, each within what is left of the bound.
struct DropRead {
    std::weak_ptr<WindowImpl> window;
    std::unique_ptr<Pending> pending;
    std::vector<std::string> uris;
    std::size_t next = 0;
    std::vector<Item> items;
    guint64 left = kMaxBytes;
    std::size_t left_out = 0;
    Item current;
};

void read_next(std::unique_ptr<DropRead> read);

void on_loaded(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<DropRead> read(static_cast<DropRead*>(data));
    char* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (g_file_load_partial_contents_finish(G_FILE(source), result, &contents, &length, nullptr, &error) &&
        length <= read->left) {
        read->left -= length;
        read->current.data = g_bytes_new_take(contents, length);
        read->items.push_back(std::exchange(read->current, {}));
    } else {
        g_free(contents);
        ++read->left_out;
    }
    g_clear_error(&error);
    read_next(std::move(read));
}

gboolean within_bound(const char*, goffset size, gpointer data) {
    return static_cast<guint64>(size) <= static_cast<DropRead*>(data)->left ? TRUE : FALSE;
}

void on_info(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<DropRead> read(static_cast<DropRead*>(data));
    GFileInfo* info = g_file_query_info_finish(G_FILE(source), result, nullptr);
    const bool fits = info != nullptr && g_file_info_get_file_type(info) == G_FILE_TYPE_REGULAR &&
                      static_cast<guint64>(g_file_info_get_size(info)) <= read->left;
    if (!fits) {
        if (info != nullptr) g_object_unref(info);
        ++read->left_out;
        read_next(std::move(read));
        return;
    }
    read->current = {};
    read->current.name = g_file_info_get_display_name(info);
    read->current.type = mime_type(g_file_info_get_attribute_string(info, G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE));
    read->current.last_modified = static_cast<gint64>(
        g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_TIME_MODIFIED) * 1000);
    g_object_unref(info);
    DropRead* raw = read.release();
    g_file_load_partial_contents_async(G_FILE(source), nullptr, within_bound, on_loaded, raw);
}

void read_next(std::unique_ptr<DropRead> read) {
    auto window = read->window.lock();
    if (!window || !window->alive()) return;
    if (read->next < read->uris.size() && read->items.size() < kMaxFiles) {
        GFile* file = g_file_new_for_uri(read->uris[read->next++].c_str());
        g_file_query_info_async(file, kInfo, G_FILE_QUERY_INFO_NONE, G_PRIORITY_DEFAULT, nullptr, on_info,
                                read.release());
        g_object_unref(file);
        return;
    }
    read->left_out += read->uris.size() - read->next;
    if (read->left_out > 0)
        log(Level::Warn, kTarget,
            "left " + std::to_string(read->left_out) +
                " dropped file(s) out: folders, unreadable files and files past the 64 MiB a drop may hand to the "
                "page are not handed over");
    hand_over(window->web_view(), std::move(read->items), read->left_out, *read->pending);
}

// ---- the drag over the view ----

void tell_module(WebKitWebView* view, const nlohmann::json& drag) {
    const std::string script = "typeof __kilnDrag === \"function\" && __kilnDrag(" +
                               drag.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                        nullptr, nullptr, nullptr, nullptr);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint, gpointer) {
    Transfers* transfers = transfers_of(WEBKIT_WEB_VIEW(widget));
    if (transfers == nullptr || transfers->drag == context) return FALSE;
    // Another drag: what the last one carried no longer holds.
    if (transfers->drag != nullptr) g_object_unref(transfers->drag);
    transfers->drag = GDK_DRAG_CONTEXT(g_object_ref(context));
    ++transfers->serial;
    transfers->files.clear();
    transfers->dropped = false;
    tell_module(WEBKIT_WEB_VIEW(widget), nullptr);
    return FALSE;  // WebKit's to answer
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint,
                  gpointer) {
    Transfers* transfers = transfers_of(WEBKIT_WEB_VIEW(widget));
    if (transfers == nullptr || transfers->drag != context || selection == nullptr) return;
    gchar* target = gdk_atom_name(gtk_selection_data_get_target(selection));
    const bool uri_list = target != nullptr && std::string_view(target) == "text/uri-list";
    g_free(target);
    if (!uri_list) return;
    std::vector<std::string> files;
    nlohmann::json outline = nlohmann::json::array();
    gchar** uris = gtk_selection_data_get_uris(selection);
    for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
        gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (path == nullptr) continue;  // not a local file: a link
        gchar* name = g_filename_display_basename(path);
        gchar* content_type = g_content_type_guess(name, nullptr, 0, nullptr);
        outline.push_back({{"name", name}, {"type", mime_type(content_type)}});
        g_free(content_type);
        g_free(name);
        g_free(path);
        files.emplace_back(*uri);
    }
    g_strfreev(uris);
    if (files.empty() || files == transfers->files) return;
    transfers->files = std::move(files);
    tell_module(WEBKIT_WEB_VIEW(widget), {{"serial", transfers->serial}, {"files", std::move(outline)}});
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint, gpointer) {
    Transfers* transfers = transfers_of(WEBKIT_WEB_VIEW(widget));
    if (transfers != nullptr && transfers->drag == context) transfers->dropped = true;
    return FALSE;  // WebKit's to carry out
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // Another document: nobody is left to pull what the last one was given.
    if (event == WEBKIT_LOAD_COMMITTED)
        if (Transfers* transfers = transfers_of(view)) transfers->held.clear();
}

// ---- pieces ----

void send_chunk(WebKitWebView* view, const nlohmann::json& args, Pending& pending) {
    Transfers* transfers = transfers_of(view);
    const auto number = [&](const char* key) -> std::optional<guint64> {
        if (!args.is_object() || !args.contains(key) || !args[key].is_number_unsigned()) return std::nullopt;
        return args[key].get<guint64>();
    };
    const auto id = number("transfer");
    const auto index = number("item");
    const auto offset = number("offset");
    if (transfers == nullptr || !id || !index || !offset) {
        pending.fail("a piece needs a transfer, an item and an offset");
        return;
    }
    auto it = transfers->held.begin();
    while (it != transfers->held.end() && it->id != *id) ++it;
    if (it == transfers->held.end() || *index >= it->items.size()) {
        pending.fail("no such transfer");
        return;
    }
    gsize size = 0;
    const auto* data = static_cast<const guchar*>(g_bytes_get_data(it->items[*index].data, &size));
    if (*offset >= size) {
        pending.fail("past the end of the item");
        return;
    }
    const gsize length = std::min<gsize>(kChunk, size - *offset);
    gchar* text = g_base64_encode(data + *offset, length);
    pending.answer_string(text);
    g_free(text);
    // The last piece of the last item: the transfer is over.
    if (*index + 1 == it->items.size() && *offset + length == size) transfers->held.erase(it);
}

}  // namespace

std::vector<const char*> bridge_modules() { return {kModule}; }

void bridge_request(AppImpl&, WindowImpl& window, const std::string& name, const nlohmann::json& args,
                    WebKitScriptMessageReply* reply, JSCContext* context) {
    auto pending = std::make_unique<Pending>(reply, context);
    WebKitWebView* view = window.web_view();
    Transfers* transfers = transfers_of(view);
    if (transfers == nullptr) {
        pending->fail("the window takes no transfers");
    } else if (name == "transfer.chunk") {
        send_chunk(view, args, *pending);
    } else if (name == "paste.image") {
        read_pasted_image(window, std::move(pending));
    } else if (name == "drop.files") {
        const bool this_drop = args.is_object() && args.contains("serial") && args["serial"].is_number_unsigned() &&
                               args["serial"].get<unsigned>() == transfers->serial;
        // Only the files of the drag the user let go of here, once.
        if (!this_drop || !transfers->dropped || transfers->files.empty()) {
            pending->answer_json(nullptr);
            return;
        }
        auto read = std::make_unique<DropRead>();
        read->window = window.weak_from_this();
        read->pending = std::move(pending);
        read->uris = std::exchange(transfers->files, {});
        read_next(std::move(read));
    } else {
        pending->fail("unknown request " + name);
    }
}

void attach_drops(WindowImpl& window) {
    WebKitWebView* view = window.web_view();
    g_object_set_data_full(G_OBJECT(view), kKey, new Transfers,
                           [](gpointer p) { delete static_cast<Transfers*>(p); });
    // Before WebKit's own handlers, which take the drag after these.
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace kiln::gtk
