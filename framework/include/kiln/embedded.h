#pragma once
// Files compiled into the binary by cmake/Embed.cmake, which writes the same
// struct into each generated table.
#include <cstddef>
#include <cstdint>

namespace embedded {
struct File {
    const char* name;
    const std::uint8_t* data;
    std::size_t size;
};
}  // namespace embedded
