// The web views' data: local storage, IndexedDB, the cache and the cookies,
// in per-user folders named after the application, that stay where they are
// across restarts and updates. WebKit keeps cookies in memory unless the
// cookie manager is given a store; the store is SQLite, which keeps only
// cookies with an expiry, so session cookies end with the program. The
// folders hold the user's sign-ins: they are this user's only, and so is the
// store (WebKit makes its folders 0755 and SQLite its files 0644).
#include "core/paths.h"
#include "core/website_data.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {
constexpr std::string_view kTarget = "kiln";
constexpr std::string_view kCookieStore = "cookies.sqlite";
}  // namespace

WebKitWebContext* make_web_context(const Identity& identity) {
    const auto data_dir = core::data_home() / identity.identifier / "webview";
    const auto cache_dir = core::cache_home() / identity.identifier / "webview";
    // Before the event loop runs, and short: SQLite reads a store of a few
    // thousand cookies in about a millisecond, one of 100,000 in 15.
    auto store = core::prepare_cookie_store(data_dir, kCookieStore);
    if (!store) log(Level::Warn, kTarget, "cookies are kept for this run only: " + store.error().message);
    else
        for (const auto& warning : store->warnings) log(Level::Warn, kTarget, warning);
    if (!core::create_private_directories(cache_dir)) (void)core::make_folder_private(cache_dir);

    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    if (store)
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                     store->file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
}

}  // namespace kiln::gtk
