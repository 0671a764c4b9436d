#pragma once
// Secrets for the application: unpredictable bytes from the system's
// cryptographic random source.
#include <cstddef>
#include <string>

namespace kiln {

// `bytes` random bytes as lower-case hexadecimal (twice as many characters).
// Stops the program when the system offers no random source: a guessable
// secret would be worse.
std::string random_hex(std::size_t bytes);

}  // namespace kiln
