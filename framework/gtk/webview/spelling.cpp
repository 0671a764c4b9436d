// The web view's spell checker, in the languages of the user's locale that
// have a dictionary installed (through enchant, as WebKit itself uses), else
// in English.
#include <enchant.h>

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
void on_first_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer context) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_load_changed), context);
    enable_spell_checking(static_cast<WebKitWebContext*>(context));
}
}  // namespace

void enable_spell_checking_after_first_load(WebKitWebView* view, WebKitWebContext* context) {
    // Loading the dictionaries takes WebKit a tenth of a second on the event
    // loop, which the page's first request does not need: it waits until the
    // first page has loaded. A failed load finishes too.
    static bool asked = false;
    if (std::exchange(asked, true)) return;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_first_load_changed), context);
}

}  // namespace kiln::gtk
