#pragma once
// Icon images compiled into the program.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kiln/config.h"
#include "kiln/result.h"

namespace kiln {

struct EncodedImage {
    const std::uint8_t* data = nullptr;  // PNG
    std::size_t size = 0;
};

struct IconSize {
    int width = 0;
    int height = 0;
};

// The desktop's usual size for a window icon.
IconSize standard_icon_size();

// Picks the image of the group that best fits the size (the smallest at least
// as large, else the largest), decodes it and scales it to exactly that size.
// The result is RGBA; an image without alpha comes out opaque. Safe to call on
// any thread.
Result<Image> load_icon(std::span<const EncodedImage> group, int width, int height);

}  // namespace kiln
