#pragma once
// Pasted images and dropped files for the page (transfer.cpp), through
// the page-call bridge's own world (page_calls.cpp).
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "gtk/internal.h"

namespace kiln::gtk {

// The page-call bridge's world, which page scripts cannot reach.
inline constexpr const char* kBridgeWorld = "kiln";

// The texts of the bridge world's modules (functions of the bridge's
// `request`), in the order they run.
std::vector<const char*> bridge_modules();

// A request of a module: answered through `reply` (kept until then), with
// values made in `context`.
void bridge_request(AppImpl& app, WindowImpl& window, const std::string& name, const nlohmann::json& args,
                    WebKitScriptMessageReply* reply, JSCContext* context);

// Drags over the window's view: which files they carry, and whether they
// were dropped.
void attach_drops(WindowImpl& window);

}  // namespace kiln::gtk
