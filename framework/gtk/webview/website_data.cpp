// The web views' data: local storage, IndexedDB, the cache and the cookies,
// in per-user folders named after the application, that stay where they are
// across restarts and updates. WebKit keeps cookies in memory unless the
// cookie manager is given a store; the store is SQLite, which keeps only
// cookies with an expiry, so session cookies end with the program. The
// folders hold the user's sign-ins: they are this user's only, and so is the
// store (WebKit makes its folders 0755 and SQLite its files 0644).
#include <unistd.h>

#include <cstdint>

#include "core/paths.h"
#include "core/view_health.h"
#include "core/website_data.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {
constexpr std::string_view kTarget = "kiln";
constexpr std::string_view kCookieStore = "cookies.sqlite";

// WebKit never ends a page's process for its memory unless told to: a page
// that allocates without end would take the desktop's memory, and then the
// kernel would end whatever it picks. Past the ceiling WebKit ends it, and
// the view's healing loads it again ("used more memory than allowed"). Below
// it, WebKit frees what it can from half and from three quarters of the
// ceiling (1 and 1.5 GiB, as its defaults for a 3 GB limit). Measured each
// second, not each 30: a page can fill two gigabytes a second. Each
// measurement costs the idle page's process a few milliseconds, so not more
// often.
WebKitMemoryPressureSettings* new_page_memory_settings() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    const std::uint64_t physical =
        pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, core::page_memory_ceiling_mib(physical));
    // In this order: each threshold must stay between its neighbours.
    webkit_memory_pressure_settings_set_strict_threshold(settings, 0.75);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(settings, 1.0);
    webkit_memory_pressure_settings_set_poll_interval(settings, 1.0);
    return settings;
}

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
    WebKitMemoryPressureSettings* memory = new_page_memory_settings();
    WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(
        WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(manager);
    return context;
}

}  // namespace kiln::gtk
