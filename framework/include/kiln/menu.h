#pragma once
// The application menu: a tree of items, built by the application with the
// creation functions below and shown by the backend as the windows' menu bar.
//
// Labels use "&" to mark the next letter as the item's keyboard mnemonic
// ("Cu&t"); "&&" is a literal ampersand.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/result.h"

namespace kiln {

// Items whose work the framework does itself, with its own labels. Print,
// the zoom items and their keys act on the window's web view: Print opens the
// print dialog for the page (Ctrl+P), ZoomIn, ZoomOut and ActualSize change
// its zoom (Ctrl+=, Ctrl+-, Ctrl+0). Their keys, like commands', go to the
// page first.
enum class StandardKind {
    Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, CloseWindow, About,
    Print, ZoomIn, ZoomOut, ActualSize,
};

// "Undo", "Redo", "Cu&t", "&Copy", "&Paste", "Select &All", "&Minimize",
// "Ma&ximize", "Close", "&About", "&Print…", "Zoom &In", "Zoom &Out",
// "&Actual Size".
std::string_view default_label(StandardKind kind);

// What the standard About item shows. Absent fields are left out; without a
// name the application's product name is used.
struct AboutMetadata {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> copyright;
    std::optional<std::string> website;

    bool operator==(const AboutMetadata&) const = default;
};

// Who gets a command's key first. As in a browser, the page does: the
// command runs only when the page leaves the key (does not call
// preventDefault on its keydown). A few keys are the application's before
// the page sees them, as a browser's Quit is.
enum class KeyFirst { Page, Application };

struct MenuItem {
    enum class Kind { Command, Standard, Separator, Submenu, Bar };
    Kind kind = Kind::Command;
    std::string id;     // Command
    std::string label;  // Command, Submenu; Standard: the default label
    bool enabled = true;
    std::optional<std::string> accelerator;  // Command; only text that parses
    KeyFirst key_first = KeyFirst::Page;     // Command: who gets its accelerator first
    StandardKind standard = StandardKind::Undo;
    std::optional<AboutMetadata> about;  // Standard About
    std::vector<MenuItem> children;      // Submenu: its entries; Bar: its submenus
};

namespace menu {

// The items. Their checks are made once, on the whole tree, by bar().

// A command item, reported to the menu event handler by its id. Accelerator
// text that cannot be parsed leaves the item without an accelerator (and is
// logged as a warning).
MenuItem command(std::string id, std::string label, bool enabled = true,
                 std::optional<std::string> accelerator = std::nullopt, KeyFirst key_first = KeyFirst::Page);

// A standard item with its default label. Only About takes metadata.
MenuItem standard(StandardKind kind, std::optional<AboutMetadata> about = std::nullopt);

MenuItem separator();

MenuItem submenu(std::string label, bool enabled, std::vector<MenuItem> entries);

// The menu bar, once the tree passes every check: it holds only submenus;
// every command has an id and a label, and no two commands share an id;
// every submenu has a label and holds no menu bar; only the About item
// carries About metadata. The error names the first item that fails.
Result<MenuItem> bar(std::vector<MenuItem> submenus);

}  // namespace menu

}  // namespace kiln
