#pragma once
// A program's version, kept in a section of its own executable. The updater
// reads it from a downloaded program's verified bytes, so the version that
// gets installed is the one the signature vouches for, whatever a manifest says.
#include <string_view>

namespace kiln {

inline constexpr std::string_view kVersionSection = ".kiln.version";

}  // namespace kiln

// Use once per program, at namespace scope in a source file that is linked in:
//     KILN_EMBED_VERSION("1.2.3");
#define KILN_EMBED_VERSION(text)                                                                   \
    [[maybe_unused]] __attribute__((used, section(".kiln.version"), aligned(1))) static const char \
        kiln_embedded_version[] = text
