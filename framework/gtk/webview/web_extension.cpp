// The web process extension (extension/web_extension.cpp) travels inside the
// executable, so an update that replaces the one file replaces it too. At
// start it is written, once per version, into a folder of this user's alone
// and the web context is pointed at it, with the origins main frames may load
// documents from. Without it, a main-frame request to another origin is
// stopped only after it was sent (navigation.cpp), and a frame's print()
// prints the whole page (print.cpp).
#include <filesystem>
#include <span>
#include <vector>

#include "core/main_frame_request.h"
#include "core/paths.h"
#include "core/private_copy.h"
#include "gtk/internal.h"
#include "gtk/webview/web_extension_protocol.h"
#include "kiln/embedded.h"
#include "kiln/log.h"

namespace embedded {
extern const File web_extension[];
extern const std::size_t web_extension_count;
}  // namespace embedded

namespace kiln::gtk {

namespace {

constexpr std::string_view kTarget = "kiln";
constexpr const char* kFolder = "web-extension";

// The session's runtime folder first: private, in memory, gone at log-out.
Result<core::PrivateCopy> place_copy(const std::string& identifier, std::span<const std::uint8_t> bytes) {
    std::string why;
    std::vector<std::filesystem::path> parents;
    if (auto runtime = core::runtime_dir()) parents.push_back(*runtime / identifier / kFolder);
    parents.push_back(core::cache_home() / identifier / kFolder);
    for (const auto& parent : parents) {
        auto copy = core::place_private_copy(parent, kWebExtensionFile, bytes);
        if (copy) return copy;
        why += (why.empty() ? "" : "; ") + copy.error().message;
    }
    return make_error(why);
}

}  // namespace

void install_web_extension(AppImpl& app) {
    const auto& origins = app.config_.main_frame_origins;
    if (embedded::web_extension_count != 1) {
        log(Level::Warn, kTarget, "the web process extension is missing from this build");
        return;
    }
    const auto& file = embedded::web_extension[0];
    auto copy = place_copy(app.config_.identity.identifier, {file.data, file.size});
    if (!copy) {
        log(Level::Warn, kTarget,
            "cannot place the web process extension: " + copy.error().message +
                (origins.empty() ? "" : "; main-frame requests to other sites are stopped only after they are sent") +
                "; a frame's print() prints the whole page");
        return;
    }
    // No other instance runs: copies of other versions are no one's.
    if (app.single_instance_) core::remove_other_copies(copy->folder.parent_path(), *copy);

    webkit_web_context_set_web_extensions_directory(app.web_context_, copy->folder.c_str());
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& origin : origins) g_variant_builder_add(&list, "s", origin.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(app.web_context_, g_variant_new("(as)", &list));
    app.extension_origins_ = core::document_origins(origins);
}

}  // namespace kiln::gtk
