// The menu model's creation functions: the checks every backend relies on.
#include <optional>
#include <set>

#include "core/accelerator.h"
#include "kiln/log.h"
#include "kiln/menu.h"

namespace kiln {

std::string_view default_label(StandardKind kind) {
    switch (kind) {
        case StandardKind::Undo: return "Undo";
        case StandardKind::Redo: return "Redo";
        case StandardKind::Cut: return "Cu&t";
        case StandardKind::Copy: return "&Copy";
        case StandardKind::Paste: return "&Paste";
        case StandardKind::SelectAll: return "Select &All";
        case StandardKind::Minimize: return "&Minimize";
        case StandardKind::Maximize: return "Ma&ximize";
        case StandardKind::CloseWindow: return "Close";
        case StandardKind::About: return "&About";
        case StandardKind::Print: return "&Print\u2026";
        case StandardKind::ZoomIn: return "Zoom &In";
        case StandardKind::ZoomOut: return "Zoom &Out";
        case StandardKind::ActualSize: return "&Actual Size";
    }
    return "";
}

namespace menu {

namespace {

// The first failure in the tree under item, or nothing.
std::optional<Error> check(const MenuItem& item, std::set<std::string>& ids) {
    switch (item.kind) {
        case MenuItem::Kind::Command:
            if (item.id.empty()) return make_error("a menu command needs an id");
            if (item.label.empty()) return make_error("the menu command " + item.id + " needs a label");
            // One id, one action: a repeated id would make two items indistinguishable.
            if (!ids.insert(item.id).second) return make_error("the menu command id " + item.id + " is used twice");
            break;
        case MenuItem::Kind::Standard:
            if (item.about && item.standard != StandardKind::About)
                return make_error("only the About item takes About metadata");
            break;
        case MenuItem::Kind::Separator:
            break;
        case MenuItem::Kind::Submenu:
            if (item.label.empty()) return make_error("a submenu needs a label");
            for (const auto& entry : item.children)
                if (entry.kind == MenuItem::Kind::Bar)
                    return make_error("the submenu " + item.label + " cannot hold a menu bar");
            break;
        case MenuItem::Kind::Bar:
            for (const auto& entry : item.children)
                if (entry.kind != MenuItem::Kind::Submenu) return make_error("a menu bar holds only submenus");
            break;
    }
    for (const auto& child : item.children)
        if (auto failed = check(child, ids)) return failed;
    return std::nullopt;
}

}  // namespace

MenuItem command(std::string id, std::string label, bool enabled, std::optional<std::string> accelerator,
                 KeyFirst key_first) {
    MenuItem item;
    item.kind = MenuItem::Kind::Command;
    item.enabled = enabled;
    item.key_first = key_first;
    if (accelerator) {
        if (auto parsed = core::parse_accelerator(*accelerator); parsed) {
            item.accelerator = std::move(accelerator);
        } else {
            log(Level::Warn, "kiln", "the menu command " + id + " has no accelerator: " + parsed.error().message);
        }
    }
    item.id = std::move(id);
    item.label = std::move(label);
    return item;
}

MenuItem standard(StandardKind kind, std::optional<AboutMetadata> about) {
    MenuItem item;
    item.kind = MenuItem::Kind::Standard;
    item.standard = kind;
    item.label = std::string(default_label(kind));
    item.about = std::move(about);
    if (kind == StandardKind::About && !item.about) item.about = AboutMetadata{};
    return item;
}

MenuItem separator() {
    MenuItem item;
    item.kind = MenuItem::Kind::Separator;
    return item;
}

MenuItem submenu(std::string label, bool enabled, std::vector<MenuItem> entries) {
    MenuItem item;
    item.kind = MenuItem::Kind::Submenu;
    item.label = std::move(label);
    item.enabled = enabled;
    item.children = std::move(entries);
    return item;
}

Result<MenuItem> bar(std::vector<MenuItem> submenus) {
    MenuItem item;
    item.kind = MenuItem::Kind::Bar;
    item.children = std::move(submenus);
    std::set<std::string> ids;
    if (auto failed = check(item, ids)) return *failed;
    return item;
}

}  // namespace menu

}  // namespace kiln
