#pragma once
// Reads one named section out of a 64-bit little-endian ELF file held in
// memory. Every offset and size is checked against the file before use.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kiln/result.h"

namespace kiln::core {

struct ElfSection {
    std::uint16_t type = 0;     // e_type: 2 executable, 3 shared object / PIE
    std::uint16_t machine = 0;  // e_machine
    // The section's bytes, inside the file; nothing when there is no section
    // of that name.
    std::optional<std::span<const std::uint8_t>> data;
};

Result<ElfSection> find_elf_section(std::span<const std::uint8_t> file, std::string_view name);

// e_machine of the programs this build runs, 0 where it is not known.
std::uint16_t host_elf_machine();

}  // namespace kiln::core
