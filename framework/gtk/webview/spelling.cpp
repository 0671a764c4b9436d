// The web view's spell checker, in the languages of the user's locale that
// have a dictionary installed (through enchant, as WebKit itself uses), else
// in English, from the moment the writer needs it.
#include <enchant.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/spelling.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {
constexpr std::string_view kTarget = "kiln";

std::vector<std::string> installed_dictionaries() {
    std::vector<std::string> tags;
    EnchantBroker* broker = enchant_broker_init();
    if (broker == nullptr) return tags;
    enchant_broker_list_dicts(
        broker,
        [](const char* tag, const char*, const char*, const char*, void* data) {
            if (tag != nullptr) static_cast<std::vector<std::string>*>(data)->emplace_back(tag);
        },
        &tags);
    enchant_broker_free(broker);
    return tags;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}
}  // namespace

void enable_spell_checking(WebKitWebContext* context) {
    ProbeSpan span("spelling");
    std::vector<std::string> locale;
    for (const char* const* name = g_get_language_names(); name != nullptr && *name != nullptr; ++name)
        locale.emplace_back(*name);
    const core::SpellingLanguages chosen = core::choose_spelling_languages(locale, installed_dictionaries());
    if (chosen.languages.empty()) {
        log(Level::Warn, kTarget, "no spelling dictionary is installed: spelling is not checked");
        return;
    }
    std::vector<const char*> tags;
    for (const auto& tag : chosen.languages) tags.push_back(tag.c_str());
    tags.push_back(nullptr);
    webkit_web_context_set_spell_checking_languages(context, tags.data());
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
    if (chosen.fell_back)
        log(Level::Info, kTarget,
            "no spelling dictionary for " + chosen.wanted + ": checking spelling in English (" +
                joined(chosen.languages) + ")");
    else
        log(Level::Info, kTarget, "checking spelling in " + joined(chosen.languages));
}

namespace {

// Loading the dictionaries holds the event loop (WebKit reads and parses them
// there: 20-100 ms and several MiB), so they load only once the writer is
// in an editable field of the page and has left the keyboard and pointer
// alone for kQuiet: never while a page without one idles, never between
// two keys. The page cannot see the watch (a world of its own).
constexpr auto kQuiet = std::chrono::milliseconds(1000);
constexpr const char* kWorld = "kiln-spelling";
constexpr const char* kHandler = "kilnEditing";
constexpr const char* kWatch = R"JS((() => {
  const typed = new Set(["", "text", "search", "email", "url"]);
  const editable = (el) => !!el && (el.isContentEditable || el.localName === "textarea" ||
    (el.localName === "input" && typed.has(el.type)));
  let told = false;
  const tell = () => {
    if (told || !editable(document.activeElement)) return;
    told = true;
    window.webkit.messageHandlers.kilnEditing.postMessage("");
  };
  document.addEventListener("focusin", tell, true);
  tell();
})();)JS";

using Clock = std::chrono::steady_clock;

struct Watch {
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitUserScript* script = nullptr;
    Clock::time_point last_input{};
    bool editing = false;
    bool done = false;
    TimerHandle timer;
    std::vector<gulong> handlers;
};

void finish(const std::shared_ptr<Watch>& watch) {
    if (std::exchange(watch->done, true)) return;
    watch->timer.cancel();
    for (const gulong id : watch->handlers) g_signal_handler_disconnect(watch->view, id);
    watch->handlers.clear();
    webkit_user_content_manager_remove_script(watch->content, watch->script);
    webkit_user_content_manager_unregister_script_message_handler_in_world(watch->content, kHandler, kWorld);
    enable_spell_checking(watch->context);
}

// Once the writer has been quiet for kQuiet, from now or from the last input.
void when_quiet(const std::shared_ptr<Watch>& watch) {
    const auto quiet_for = Clock::now() - watch->last_input;
    const auto wait = quiet_for >= kQuiet ? std::chrono::milliseconds(0)
                                          : std::chrono::ceil<std::chrono::milliseconds>(kQuiet - quiet_for);
    if (wait.count() == 0) return finish(watch);
    watch->timer.cancel();
    watch->timer = start_timeout(wait, [weak = std::weak_ptr<Watch>(watch)] {
        if (auto w = weak.lock(); w && !w->done) when_quiet(w);
    });
}

gboolean on_input(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Watch*>(data)->last_input = Clock::now();
    return FALSE;
}

#ifdef KILN_STALL_PROBE
// Development builds, for measuring the other moments (bench/README.md):
// KILN_SPELLING_AT=load (the first load finished), commit (it committed) or
// focus (an editable got the focus, at once).
std::string moment() {
    const char* at = std::getenv("KILN_SPELLING_AT");
    return at != nullptr ? at : "";
}
#else
std::string moment() { return {}; }
#endif

void drop_watch(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Watch>*>(data); }

void on_editing(WebKitUserContentManager*, JSCValue*, gpointer data) {
    const auto& w = *static_cast<std::shared_ptr<Watch>*>(data);
    if (w->done || std::exchange(w->editing, true)) return;
    if (moment() == "focus") return finish(w);
    // Quiet from here on: the writer may be about to type.
    w->last_input = std::max(w->last_input, Clock::now());
    when_quiet(w);
}

void on_moment(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    const auto& w = *static_cast<std::shared_ptr<Watch>*>(data);
    const WebKitLoadEvent wanted = w->editing ? WEBKIT_LOAD_FINISHED : WEBKIT_LOAD_COMMITTED;
    if (event != wanted || std::exchange(w->done, true)) return;
    enable_spell_checking(w->context);
}

}  // namespace

void enable_spell_checking_when_writing(WebKitWebView* view, WebKitWebContext* context) {
    // One context, one checker: the first window's view decides.
    static bool asked = false;
    if (std::exchange(asked, true)) return;
    auto watch = std::make_shared<Watch>();
    watch->view = view;
    watch->context = context;
    watch->content = webkit_web_view_get_user_content_manager(view);
    const std::string at = moment();
    if (at == "load" || at == "commit") {
        watch->editing = at == "load";  // which of the two events: see on_moment
        g_signal_connect_data(view, "load-changed", G_CALLBACK(on_moment), new std::shared_ptr<Watch>(watch),
                              drop_watch, GConnectFlags(0));
        return;
    }
    watch->script = webkit_user_script_new_for_world(kWatch, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(watch->content, watch->script);
    webkit_user_content_manager_register_script_message_handler_in_world(watch->content, kHandler, kWorld);
    for (const char* signal : {"key-press-event", "button-press-event", "scroll-event", "touch-event"})
        watch->handlers.push_back(g_signal_connect(view, signal, G_CALLBACK(on_input), watch.get()));
    g_signal_connect_data(watch->content, (std::string("script-message-received::") + kHandler).c_str(),
                          G_CALLBACK(on_editing), new std::shared_ptr<Watch>(watch), drop_watch, GConnectFlags(0));
    // The view goes first: nothing of the watch outlives it.
    g_object_set_data_full(G_OBJECT(view), "kiln-spelling", new std::shared_ptr<Watch>(watch), [](gpointer p) {
        auto* w = static_cast<std::shared_ptr<Watch>*>(p);
        (*w)->timer.cancel();
        (*w)->done = true;
        (*w)->handlers.clear();
        delete w;
    });
}

}  // namespace kiln::gtk
