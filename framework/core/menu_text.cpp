#include "core/menu_text.h"

namespace kiln::core {

std::string underscore_mnemonic(std::string_view label) {
    std::string out;
    out.reserve(label.size() + 4);
    bool marked = false;
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        if (c == '_') {
            out += "__";
        } else if (c == '&') {
            if (i + 1 < label.size() && label[i + 1] == '&') {
                out += '&';
                ++i;
            } else if (i + 1 < label.size() && !marked) {
                out += '_';
                marked = true;
            }
            // A second marker or a trailing "&" marks nothing and is not shown.
        } else {
            out += c;
        }
    }
    return out;
}

AboutText about_text(const AboutMetadata& metadata, std::string_view fallback_name) {
    const std::string name = metadata.name ? *metadata.name : std::string(fallback_name);
    AboutText text;
    text.title = "About " + name;
    text.message = "Name: " + name;
    if (metadata.version) text.message += "\nVersion: " + *metadata.version;
    if (metadata.website) text.message += "\nWebsite: " + *metadata.website;
    if (metadata.copyright) text.message += "\n\n" + *metadata.copyright;
    return text;
}

}  // namespace kiln::core
