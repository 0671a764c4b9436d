// The menu model's creation functions: the checks every backend relies on.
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
    }
    return "";
}

namespace menu {

namespace {
bool collect_ids(const MenuItem& item, std::set<std::string>& seen, std::string& duplicate) {
    if (item.kind == MenuItem::Kind::Command && !seen.insert(item.id).second) {
        duplicate = item.id;
        return false;
    }
    for (const auto& child : item.children)
        if (!collect_ids(child, seen, duplicate)) return false;
    return true;
}
}  // namespace

Result<MenuItem> command(std::string id, std::string label, bool enabled, std::optional<std::string> accelerator) {
    if (id.empty()) return make_error("a menu command needs an id");
    if (label.empty()) return make_error("the menu command " + id + " needs a label");
    MenuItem item;
    item.kind = MenuItem::Kind::Command;
    item.enabled = enabled;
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

Result<MenuItem> standard(StandardKind kind, std::optional<AboutMetadata> about) {
    if (about && kind != StandardKind::About) return make_error("only the About item takes About metadata");
    MenuItem item;
    item.kind = MenuItem::Kind::Standard;
    item.standard = kind;
    item.label = std::string(default_label(kind));
    if (kind == StandardKind::About) item.about = about ? std::move(*about) : AboutMetadata{};
    return item;
}

Result<MenuItem> separator() {
    MenuItem item;
    item.kind = MenuItem::Kind::Separator;
    return item;
}

Result<MenuItem> submenu(std::string label, bool enabled, std::vector<MenuItem> entries) {
    if (label.empty()) return make_error("a submenu needs a label");
    for (const auto& entry : entries)
        if (entry.kind == MenuItem::Kind::Bar) return make_error("the submenu " + label + " cannot hold a menu bar");
    MenuItem item;
    item.kind = MenuItem::Kind::Submenu;
    item.label = std::move(label);
    item.enabled = enabled;
    item.children = std::move(entries);
    return item;
}

Result<MenuItem> bar(std::vector<MenuItem> submenus) {
    for (const auto& entry : submenus)
        if (entry.kind != MenuItem::Kind::Submenu) return make_error("a menu bar holds only submenus");
    MenuItem item;
    item.kind = MenuItem::Kind::Bar;
    item.children = std::move(submenus);
    // One id, one action: a repeated id would make two items indistinguishable.
    std::set<std::string> seen;
    std::string duplicate;
    if (!collect_ids(item, seen, duplicate)) return make_error("the menu command id " + duplicate + " is used twice");
    return item;
}

}  // namespace menu

}  // namespace kiln
