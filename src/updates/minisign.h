// minisign signatures (Ed25519 on libsodium): the public key, the signature
// file and its verification. Both the legacy form "Ed" (the signature covers
// the data) and the prehashed form "ED" (it covers the data's BLAKE2b-512)
// are accepted; the global signature over the trusted comment is always
// checked.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace omvi::updates {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key line (base64 of "Ed", key id and key) or the whole key file given
// as one base64 text (of a key file with its comment line: 152 characters
// for most keys), or the key file's text itself. Any thread.
Result<MinisignKey, std::string> parse_minisign_key(std::string_view text);

// The four lines of a signature file. Any thread.
Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks that `signature` was made by `key` over `data` and that the trusted
// comment is the signer's; returns the trusted comment. Any thread.
Result<std::string, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> data);

// Parses both texts and verifies. Any thread.
Result<std::string, std::string> verify_minisign(std::string_view key_text, std::string_view signature_text,
                                                 std::span<const std::uint8_t> data);

}  // namespace omvi::updates
