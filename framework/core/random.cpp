#include "kiln/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kiln {

std::string random_hex(std::size_t bytes) {
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        std::fprintf(stderr, "no cryptographic random source\n");
        std::abort();
    }
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (const unsigned char b : raw) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace kiln
