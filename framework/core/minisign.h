#pragma once
// Checking minisign signatures with libsodium. Keys and signatures arrive as
// base64 of the whole minisign file (comment lines included).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/result.h"

namespace kiln::core {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_hex(const std::array<std::uint8_t, 8>& id);

// base64 of a minisign public-key file: an "untrusted comment:" line and the
// base64 key record ("Ed", key id, Ed25519 key).
Result<MinisignKey> parse_minisign_public_key(std::string_view base64_file);

// Checks base64 of a minisign signature file against the data: the key id
// must be the key's, the signature ("ED": over the data's BLAKE2b-512 hash;
// "Ed": over the data itself) must hold, and so must the global signature over
// the signature and the trusted comment. Anything malformed is a failure.
Status minisign_verify(const MinisignKey& key, std::string_view base64_signature_file,
                       std::span<const std::uint8_t> data);

// Strict standard base64 (with padding, no white space).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> data);

}  // namespace kiln::core
