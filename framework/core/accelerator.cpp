#include "core/accelerator.h"

#include <array>
#include <utility>
#include <vector>

namespace kiln::core {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct Alias {
    std::string_view spelling;  // lower case
    std::string_view canonical;
};

constexpr std::array kModifiers = {
    std::pair<std::string_view, unsigned>{"cmdorctrl", kControl},
    std::pair<std::string_view, unsigned>{"commandorcontrol", kControl},
    std::pair<std::string_view, unsigned>{"ctrl", kControl},
    std::pair<std::string_view, unsigned>{"control", kControl},
    std::pair<std::string_view, unsigned>{"alt", kAlt},
    std::pair<std::string_view, unsigned>{"shift", kShift},
    std::pair<std::string_view, unsigned>{"super", kSuper},
};

constexpr std::array kNamedKeys = {
    Alias{"plus", "Plus"},           Alias{"space", "Space"},         Alias{"tab", "Tab"},
    Alias{"enter", "Enter"},         Alias{"return", "Enter"},        Alias{"escape", "Escape"},
    Alias{"esc", "Escape"},          Alias{"backspace", "Backspace"}, Alias{"delete", "Delete"},
    Alias{"del", "Delete"},          Alias{"insert", "Insert"},       Alias{"ins", "Insert"},
    Alias{"home", "Home"},           Alias{"end", "End"},             Alias{"pageup", "PageUp"},
    Alias{"pagedown", "PageDown"},   Alias{"up", "Up"},               Alias{"down", "Down"},
    Alias{"left", "Left"},           Alias{"right", "Right"},         Alias{"arrowup", "Up"},
    Alias{"arrowdown", "Down"},      Alias{"arrowleft", "Left"},      Alias{"arrowright", "Right"},
    Alias{"minus", "Minus"},         Alias{"-", "Minus"},             Alias{"equal", "Equal"},
    Alias{"=", "Equal"},             Alias{"comma", "Comma"},         Alias{",", "Comma"},
    Alias{"period", "Period"},       Alias{".", "Period"},            Alias{"slash", "Slash"},
    Alias{"/", "Slash"},             Alias{"semicolon", "Semicolon"}, Alias{";", "Semicolon"},
    Alias{"quote", "Quote"},         Alias{"'", "Quote"},             Alias{"bracketleft", "BracketLeft"},
    Alias{"[", "BracketLeft"},       Alias{"bracketright", "BracketRight"},
    Alias{"]", "BracketRight"},      Alias{"backslash", "Backslash"}, Alias{"\\", "Backslash"},
    Alias{"backquote", "Backquote"}, Alias{"`", "Backquote"},
};

bool modifier_of(const std::string& token, unsigned& bit) {
    for (const auto& [name, value] : kModifiers) {
        if (token == name) {
            bit = value;
            return true;
        }
    }
    return false;
}

// The canonical key for a lower-cased token, or empty.
std::string key_of(const std::string& token) {
    if (token.size() == 1) {
        const char c = token[0];
        if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
        if (c >= '0' && c <= '9') return token;
    }
    if (token.size() >= 2 && token.size() <= 3 && token[0] == 'f' && token[1] >= '1' && token[1] <= '9') {
        int n = 0;
        for (std::size_t i = 1; i < token.size(); ++i) {
            if (token[i] < '0' || token[i] > '9') return {};
            n = n * 10 + (token[i] - '0');
        }
        if (n >= 1 && n <= 24) return "F" + std::to_string(n);
        return {};
    }
    for (const auto& alias : kNamedKeys)
        if (token == alias.spelling) return std::string(alias.canonical);
    return {};
}

Error bad(std::string_view text, const std::string& why) {
    return make_error("the accelerator \"" + std::string(text) + "\" " + why);
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
    if (trim(text).empty()) return make_error("the accelerator is empty");

    std::vector<std::string_view> parts;
    std::string_view rest = text;
    bool plus_key = false;
    // "Ctrl++": the last "+" is the key itself.
    if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "++") {
        plus_key = true;
        rest.remove_suffix(1);
    }
    for (;;) {
        const std::size_t at = rest.find('+');
        parts.push_back(trim(rest.substr(0, at)));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    if (plus_key) {
        if (!parts.empty() && parts.back().empty()) parts.back() = "Plus";
        else return bad(text, "has an empty part");
    }

    Accelerator result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty()) return bad(text, "has an empty part");
        const std::string token = lower(parts[i]);
        const bool last = i + 1 == parts.size();
        unsigned bit = 0;
        if (modifier_of(token, bit)) {
            if (last) return bad(text, "has no key after its modifiers");
            if ((result.modifiers & bit) != 0) return bad(text, "names a modifier twice");
            result.modifiers |= bit;
            continue;
        }
        std::string key = key_of(token);
        if (key.empty()) {
            return bad(text, last ? "has an unknown key \"" + std::string(parts[i]) + "\""
                                  : "has an unknown modifier \"" + std::string(parts[i]) + "\"");
        }
        if (!last) return bad(text, "must end in its one key, after the modifiers");
        result.key = std::move(key);
    }
    return result;
}

std::string describe(const Accelerator& accelerator) {
    std::string out;
    if (accelerator.modifiers & kControl) out += "Control+";
    if (accelerator.modifiers & kAlt) out += "Alt+";
    if (accelerator.modifiers & kShift) out += "Shift+";
    if (accelerator.modifiers & kSuper) out += "Super+";
    return out + accelerator.key;
}

}  // namespace kiln::core
