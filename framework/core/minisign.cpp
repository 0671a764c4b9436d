#include "core/minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>

namespace kiln::core {

namespace {

constexpr std::size_t kMaxKeyFile = 1024;
// The trusted comment is at most 1024 bytes in minisign; leave room for the rest.
constexpr std::size_t kMaxSignatureFile = 8192;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Splits text into lines at '\n'; a '\r' before it is dropped. A final line
// feed ends the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    if (!sodium_ready()) return {};
    std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    // minisign prints the id as a little-endian 64-bit number.
    for (std::size_t i = id.size(); i-- > 0;) {
        s.push_back(kHex[id[i] >> 4]);
        s.push_back(kHex[id[i] & 0xF]);
    }
    return s;
}

Result<MinisignKey> parse_minisign_public_key(std::string_view base64_file) {
    if (!sodium_ready()) return make_error("the signature library could not start");
    if (base64_file.empty()) return make_error("no updater public key is configured");
    if (base64_file.size() > kMaxKeyFile) return make_error("the updater public key is too long");
    auto file = base64_decode(base64_file);
    if (!file) return make_error("the updater public key is not valid base64");
    const auto lines = lines_of(as_text(*file));
    if (lines.size() != 2 || !starts_with(lines[0], kUntrusted))
        return make_error("the updater public key is not a minisign public key");
    auto record = base64_decode(lines[1]);
    if (!record || record->size() != 42 || (*record)[0] != 'E' || (*record)[1] != 'd')
        return make_error("the updater public key is not a minisign Ed25519 key");
    MinisignKey key;
    std::memcpy(key.key_id.data(), record->data() + 2, 8);
    std::memcpy(key.public_key.data(), record->data() + 10, 32);
    return key;
}

Status minisign_verify(const MinisignKey& key, std::string_view base64_signature_file,
                       std::span<const std::uint8_t> data) {
    if (!sodium_ready()) return make_error("the signature library could not start");
    if (base64_signature_file.empty()) return make_error("the update has no signature");
    if (base64_signature_file.size() > kMaxSignatureFile) return make_error("the update signature is too long");
    auto file = base64_decode(base64_signature_file);
    if (!file) return make_error("the update signature is not valid base64");
    const auto lines = lines_of(as_text(*file));
    if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
        return make_error("the update signature is not a minisign signature");
    auto record = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!record || record->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
        return make_error("the update signature is not a minisign signature");

    const std::uint8_t* sig = record->data() + 10;
    const bool prehashed = (*record)[0] == 'E' && (*record)[1] == 'D';
    const bool legacy = (*record)[0] == 'E' && (*record)[1] == 'd';
    if (!prehashed && !legacy) return make_error("the update signature uses an unknown algorithm");
    std::array<std::uint8_t, 8> id{};
    std::memcpy(id.data(), record->data() + 2, 8);
    if (id != key.key_id)
        return make_error("the update is signed with another key (" + key_id_hex(id) + ", expected " +
                          key_id_hex(key.key_id) + ")");

    int rc = 0;
    if (prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig, hash.data(), hash.size(), key.public_key.data());
    } else {
        rc = crypto_sign_verify_detached(sig, data.data(), data.size(), key.public_key.data());
    }
    if (rc != 0) return make_error("the update signature does not match the package");

    // The trusted comment is vouched for by a second signature over the first
    // signature and the comment's text.
    const std::string_view comment = lines[2].substr(kTrusted.size());
    std::vector<std::uint8_t> signed_comment(sig, sig + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                    key.public_key.data()) != 0)
        return make_error("the update signature's trusted comment does not verify");
    return {};
}

}  // namespace kiln::core
