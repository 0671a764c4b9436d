#pragma once
// The application menu: a tree of items, built by the application and shown
// by the backend as the windows' menu bar.
#include <optional>
#include <string>
#include <vector>

#include "kiln/result.h"

namespace kiln {

enum class StandardKind { Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, CloseWindow, About };

struct AboutMetadata {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> copyright;
    std::optional<std::string> website;
};

struct MenuItem {
    enum class Kind { Command, Standard, Separator, Submenu };
    Kind kind = Kind::Command;
    std::string id;     // Command
    std::string label;  // Command, Submenu; Standard: the default label
    bool enabled = true;
    std::optional<std::string> accelerator;  // Command; unparsable text: none
    StandardKind standard = StandardKind::Undo;
    std::optional<AboutMetadata> about;  // Standard About
    std::vector<MenuItem> children;      // Submenu; the menu bar's submenus
};

}  // namespace kiln
