// How the web views draw: the one place that chooses WebKit's rendering path
// from what this machine and its display offer (the choice itself is
// core/rendering.cpp). Cheap on purpose: nothing here loads a GL library.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/posix.h"
#include "core/rendering.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

constexpr std::string_view kTarget = "kiln";

// WebKit's own switches for its rendering path. A user who set one has chosen;
// the framework then leaves WebKit's defaults alone.
constexpr const char* kUserChoices[] = {
    "WEBKIT_DISABLE_DMABUF_RENDERER",    "WEBKIT_DMABUF_RENDERER_FORCE_SHM", "WEBKIT_DMABUF_RENDERER_DISABLE_GBM",
    "WEBKIT_DMABUF_RENDERER_BUFFER_FORMAT", "WEBKIT_FORCE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE",
    "WEBKIT_FORCE_COMPOSITING_MODE",
};

const char* user_variable() {
    for (const char* name : kUserChoices)
        if (std::getenv(name) != nullptr) return name;
    return nullptr;
}

// A render node the GL driver could use. Opening one is what the driver would
// do first; a node without permission (or hidden by a sandbox) is no GPU.
bool render_node_available() {
    DIR* dir = opendir("/dev/dri");
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "renderD", 7) != 0) continue;
        if (const core::Fd fd(openat(dirfd(dir), entry->d_name, O_RDWR | O_CLOEXEC | O_NOCTTY)); fd) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

core::RenderingFacts gather() {
    core::RenderingFacts facts;
    if (const char* name = user_variable()) {
        facts.user_variable = name;
        return facts;
    }
    const DisplayKind kind = display_kind();
    if (kind != DisplayKind::X11 && kind != DisplayKind::Wayland) return facts;
    using Display = core::RenderingFacts::Display;
    facts.display = kind == DisplayKind::X11 ? Display::X11 : Display::Wayland;
    // Without a render node nothing else matters: ask the display server
    // nothing (a round trip) then.
    facts.render_node = render_node_available();
    if (!facts.render_node) return facts;
    if (kind == DisplayKind::X11)
        facts.x_direct_rendering = x_server_offers_direct_rendering();
    else
        facts.wayland_dmabuf = compositor_offers("zwp_linux_dmabuf_v1");
    return facts;
}

std::optional<WebKitHardwareAccelerationPolicy> choose() {
    stall_probe_mark("rendering-probe");
    const core::RenderingChoice choice = core::choose_rendering(gather());
    stall_probe_mark("rendering-chosen");
    log(Level::Info, kTarget, choice.reason);
    if (choice.acceleration_off) return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    return std::nullopt;
}

}  // namespace

void apply_rendering_choice(WebKitSettings* settings) {
    // Decided once, with the first window, when the display is open.
    static const std::optional<WebKitHardwareAccelerationPolicy> policy = choose();
    if (policy) webkit_settings_set_hardware_acceleration_policy(settings, *policy);
}

}  // namespace kiln::gtk
