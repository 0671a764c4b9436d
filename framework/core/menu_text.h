#pragma once
// Texts the backends derive from the menu model.
#include <string>
#include <string_view>

#include "kiln/menu.h"

namespace kiln::core {

// A label with "&" mnemonics ("Cu&t", "&&" a literal "&") in the underscore
// form ("Cu_t", "__" a literal "_"). Only the first mnemonic is kept.
std::string underscore_mnemonic(std::string_view label);

struct AboutText {
    std::string title;    // "About " + name
    std::string message;  // "Name: ...", "Version: ...", "Website: ...", "", copyright
};

// `fallback_name` stands in when the metadata names nothing.
AboutText about_text(const AboutMetadata& metadata, std::string_view fallback_name);

}  // namespace kiln::core
