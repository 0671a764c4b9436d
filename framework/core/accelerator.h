#pragma once
// Accelerator text ("CmdOrCtrl+Shift+O") as the menu and the global shortcuts
// take it. Pure: each backend maps the result to its own key codes.
#include <string>
#include <string_view>

#include "kiln/result.h"

namespace kiln::core {

enum Modifier : unsigned {
    kControl = 1u << 0,
    kAlt = 1u << 1,
    kShift = 1u << 2,
    kSuper = 1u << 3,
};

struct Accelerator {
    unsigned modifiers = 0;  // Modifier bits
    // The key in canonical spelling: "A".."Z", "0".."9", "F1".."F24", or a
    // named key such as "Plus", "Space", "Enter", "Left" (see the parser).
    std::string key;

    bool operator==(const Accelerator&) const = default;
};

// Modifiers and key names are matched without regard to case. "CmdOrCtrl"
// (and "CommandOrControl") is Control on this platform. Exactly one key, last;
// each modifier at most once.
Result<Accelerator> parse_accelerator(std::string_view text);

// "Control+Alt+Shift+O": for messages.
std::string describe(const Accelerator& accelerator);

}  // namespace kiln::core
