/*
 * Parses minisign keys and signature files and checks a signature over data with libsodium. Text
 * is split into lines, the base64 lines are decoded, and fixed offsets of the bytes are copied
 * into the key and signature structs. Verification compares the key ids, then checks the signature
 * over the data or its hash, then the global signature over the trusted comment. The overload that
 * takes texts chains the two parsers and this check and passes on the first error.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace omvi::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

void init_sodium() {
  // A static local is initialised once even when several threads arrive together, so each entry
  // point can call this freely.
  static const int ok = sodium_init();
  (void)ok;  // -1 only when the random source is missing; verification does not need it
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // The limit bounds the buffer below; keys and signature lines are far shorter.
  if (text.empty() || text.size() > 4096) return std::nullopt;
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored, and with an end pointer given decoding stops at the first foreign
  // one, so comparing `end` is what refuses trailing text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view trim_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The lines are views into `text`, which must outlive them. A final line break adds no empty line:
// "a\n" gives one line, "a\n\n" gives two.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(trim_line_end(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Result<MinisignKey, std::string> key_from_line(std::string_view line) {
  auto bytes = from_base64(line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  if (!bytes || bytes->size() != 42) return unexpected(std::string("the update key is not a minisign public key"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return unexpected(std::string("the update key's algorithm is not Ed25519"));
  MinisignKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
  return key;
}

Result<MinisignKey, std::string> key_from_file_text(std::string_view text) {
  const auto lines = lines_of(text);
  // The line after the comment holds the key; further lines may follow only if they are empty.
  if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return unexpected(std::string("the update key is not a minisign public key"));
  for (std::size_t i = 2; i < lines.size(); ++i)
    if (!lines[i].empty()) return unexpected(std::string("the update key has text after the key"));
  return key_from_line(lines[1]);
}

}  // namespace

Result<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  init_sodium();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  // The comment prefix has spaces and a colon, which base64 does not, so a plain key file cannot
  // be mistaken for an encoded one.
  if (text.substr(0, kUntrusted.size()) == kUntrusted) return key_from_file_text(text);
  // 42 bytes encode to 42 / 3 * 4 = 56 characters, so this length means a bare key line.
  if (text.size() == 56) return key_from_line(text);
  // The key file as one base64 text.
  auto file = from_base64(text);
  if (!file) return unexpected(std::string("the update key is not a minisign public key"));
  return key_from_file_text(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  init_sodium();
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4) return unexpected(std::string("the signature is not a minisign signature"));
  if (lines[0].substr(0, kUntrusted.size()) != kUntrusted || lines[2].substr(0, kTrusted.size()) != kTrusted)
    return unexpected(std::string("the signature is not a minisign signature"));
  auto sig = from_base64(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig || sig->size() != 74) return unexpected(std::string("the signature is not a minisign signature"));
  MinisignSignature out;
  // Case decides the form: a small "d" means the data itself was signed, a capital "D" its hash.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return unexpected(std::string("the signature's algorithm is not supported"));
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // The comment is kept exactly as it follows the prefix, because the global signature covers
  // these bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = from_base64(lines[3]);
  if (!global || global->size() != 64) return unexpected(std::string("the signature is not a minisign signature"));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<std::string, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> data) {
  init_sodium();
  // The id is just a label that gives a clearer error for the wrong key; the proof is the
  // signature check below.
  if (key.key_id != signature.key_id) return unexpected(std::string("the package was signed with another key"));
  int rc;
  if (signature.prehashed) {
    // The longest digest is 64 bytes, the BLAKE2b-512 that the prehashed form signs.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.public_key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.public_key.data());
  }
  if (rc != 0) return unexpected(std::string("the package's signature does not verify"));
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this signature. For "version 0.2.0" that is 64 + 13 = 77 bytes.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.public_key.data()) != 0)
    return unexpected(std::string("the signature's trusted comment does not verify"));
  return signature.trusted_comment;
}

Result<std::string, std::string> verify_minisign(std::string_view key_text, std::string_view signature_text,
                                                 std::span<const std::uint8_t> data) {
  // The key is parsed first, so a bad key is the error reported even when the signature is
  // malformed too.
  auto key = parse_minisign_key(key_text);
  if (!key) return unexpected(key.error());
  auto signature = parse_minisign_signature(signature_text);
  if (!signature) return unexpected(signature.error());
  return verify_minisign(*key, *signature, data);
}

}  // namespace omvi::updates
