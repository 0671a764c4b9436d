#include "core/elf_section.h"

#include <cstring>

namespace kiln::core {

namespace {

constexpr std::size_t kEhdrSize = 64;
constexpr std::size_t kShdrSize = 64;
constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint16_t kShnXindex = 0xffff;

template <class T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t at) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(bytes[at + i]) << (8 * i));
    return v;
}

// [offset, offset + size) lies inside a file of file_size bytes.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
    return offset <= file_size && size <= file_size - offset;
}

struct Shdr {
    std::uint32_t name;
    std::uint32_t type;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t link;
};

Shdr read_shdr(std::span<const std::uint8_t> f, std::uint64_t at) {
    return {read_le<std::uint32_t>(f, at), read_le<std::uint32_t>(f, at + 4), read_le<std::uint64_t>(f, at + 24),
            read_le<std::uint64_t>(f, at + 32), read_le<std::uint32_t>(f, at + 40)};
}

}  // namespace

std::uint16_t host_elf_machine() {
#if defined(__x86_64__)
    return 62;  // EM_X86_64
#elif defined(__aarch64__)
    return 183;  // EM_AARCH64
#else
    return 0;
#endif
}

Result<ElfSection> find_elf_section(std::span<const std::uint8_t> f, std::string_view name) {
    static const Error not_elf = make_error("not a 64-bit little-endian ELF file");
    static const Error damaged = make_error("the ELF section table is damaged");
    if (f.size() < kEhdrSize || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0 || f[4] != 2 /*ELFCLASS64*/ ||
        f[5] != 1 /*ELFDATA2LSB*/ || f[6] != 1 /*EV_CURRENT*/)
        return not_elf;

    ElfSection out;
    out.type = read_le<std::uint16_t>(f, 16);
    out.machine = read_le<std::uint16_t>(f, 18);
    const auto shoff = read_le<std::uint64_t>(f, 40);
    const auto shentsize = read_le<std::uint16_t>(f, 58);
    std::uint64_t shnum = read_le<std::uint16_t>(f, 60);
    std::uint64_t shstrndx = read_le<std::uint16_t>(f, 62);
    if (shoff == 0) return make_error("the ELF file has no section table");
    if (shentsize != kShdrSize || !fits(shoff, kShdrSize, f.size())) return damaged;

    // Large counts live in the first section header.
    const Shdr first = read_shdr(f, shoff);
    if (shnum == 0) shnum = first.size;
    if (shstrndx == kShnXindex) shstrndx = first.link;
    if (shnum == 0 || shnum > f.size() / kShdrSize || !fits(shoff, shnum * kShdrSize, f.size()) ||
        shstrndx >= shnum)
        return damaged;

    const Shdr strtab = read_shdr(f, shoff + shstrndx * kShdrSize);
    if (strtab.type == kShtNobits || !fits(strtab.offset, strtab.size, f.size())) return damaged;
    const std::string_view names(reinterpret_cast<const char*>(f.data() + strtab.offset), strtab.size);

    for (std::uint64_t i = 0; i < shnum; ++i) {
        const Shdr sh = read_shdr(f, shoff + i * kShdrSize);
        if (sh.name >= names.size()) continue;
        const std::string_view rest = names.substr(sh.name);
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos || rest.substr(0, end) != name) continue;
        if (sh.type == kShtNobits || !fits(sh.offset, sh.size, f.size())) return damaged;
        out.data = f.subspan(sh.offset, sh.size);
        return out;
    }
    return out;
}

}  // namespace kiln::core
