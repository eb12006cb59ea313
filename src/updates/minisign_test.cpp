/*
 * Checks the minisign parser and verifier from two sides. One test uses signatures and key files
 * made by the real tool, to show that its formats are understood. The other uses an in-process
 * signer that can produce combinations the tool would not, such as a foreign key under a known id.
 * Both run tables of cases through the overload that takes texts, so parsing and verification are
 * covered together.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include "tests/support/update_signing.h"

namespace omvi::updates {
namespace {

using namespace omvi::testing;
namespace fs = std::filesystem;

std::vector<std::uint8_t> sample_bytes() {
  std::vector<std::uint8_t> data(100'000);
  // A fixed pattern that wraps at 256: 3, 10, 17 and so on, reaching 255 at index 36 and 6 at
  // index 37.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return data;
}

TEST(Minisign, SignaturesOfTheRealToolVerifyAndFaultsAreRefused) {
  TempDir dir;
  MinisignTool tool(dir.path());
  const auto data = sample_bytes();
  const fs::path file = dir / "package.zip";
  write_text(file, std::string(data.begin(), data.end()));
  const fs::path other = dir / "other.zip";
  write_text(other, "another file");
  const std::string ed = tool.sign(file, /*legacy=*/true, "legacy one");
  const std::string prehashed = tool.sign(file, /*legacy=*/false, "prehashed one");
  ASSERT_NE(ed.find("\n"), std::string::npos);
  // Made with the same key, so the key id matches and the refusal has to come from the signature
  // over the data.
  const std::string other_sig = tool.sign(other, false);
  auto flipped = data;
  // One changed bit far inside the data must be enough to fail both forms.
  flipped[54'321] ^= 0x01;
  // The key as the build gives it: the base64 of the key file. That is 152
  // characters for most keys, not all: minisign writes the key id in the
  // comment line without its leading zeros, so about one key in 256 gives 148.
  const std::string file_text = tool.key_file();
  const std::string key_b64 = b64(reinterpret_cast<const std::uint8_t*>(file_text.data()), file_text.size());

  struct Case {
    const char* name;
    std::string key;
    std::string sig;
    const std::vector<std::uint8_t>* data;
    bool ok;
  };
  const Case cases[] = {
      {"Ed, key line", tool.key_line(), ed, &data, true},
      {"ED, key line", tool.key_line(), prehashed, &data, true},
      {"ED, key file as base64", key_b64, prehashed, &data, true},
      {"Ed, key file text", file_text, ed, &data, true},
      {"ED, one flipped byte", tool.key_line(), prehashed, &flipped, false},
      {"Ed, one flipped byte", tool.key_line(), ed, &flipped, false},
      {"another file's signature", tool.key_line(), other_sig, &data, false},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign(c.key, c.sig, *c.data);
    // Valid and refused cases share the table; the error text is added only when there is one to
    // read.
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error());
  }
  // The returned text is the trusted comment given at signing, without its prefix.
  EXPECT_EQ(verify_minisign(tool.key_line(), ed, data).value(), "legacy one");
  EXPECT_EQ(verify_minisign(tool.key_line(), prehashed, data).value(), "prehashed one");
  EXPECT_TRUE(parse_minisign_signature(prehashed)->prehashed);
  EXPECT_FALSE(parse_minisign_signature(ed)->prehashed);
}

TEST(Minisign, TamperedSignaturesAndKeys) {
  TestSigner signer;
  TestSigner stranger;
  const auto data = sample_bytes();
  // The same key pair under a different id: the signature itself would verify, so this case
  // isolates the id comparison.
  TestSigner same_key_other_id = signer;
  same_key_other_id.set_key_id({1, 2, 3, 4, 5, 6, 7, 8});
  // The reverse: a different key pair under our id passes the id comparison and must fail at the
  // signature check.
  TestSigner impostor = stranger;
  impostor.set_key_id(signer.key_id());

  struct Case {
    const char* name;
    std::string key;
    std::string sig;
    // Matching part of the message shows that a case failed at the intended check and not at an
    // earlier one.
    const char* error_part;  // nullptr: valid
  };
  const Case cases[] = {
      {"Ed valid", signer.key_line(), signer.sign(data, false), nullptr},
      {"ED valid", signer.key_line(), signer.sign(data, true), nullptr},
      {"wrong key id", signer.key_line(), same_key_other_id.sign(data, true), "another key"},
      {"another signer with our key id", signer.key_line(), impostor.sign(data, true), "does not verify"},
      {"tampered trusted comment", signer.key_line(), signer.sign(data, true, "version 0.2.0", "version 9.9.9"),
       "trusted comment"},
      {"unknown algorithm", signer.key_line(),
       [&] {
         std::string s = signer.sign(data, true);
         const auto nl = s.find('\n') + 1;
         // "RUR" (base64 of "ED") -> "RUX" changes the algorithm bytes.
         s[nl + 2] = 'X';
         return s;
       }(),
       "not"},
      {"three lines", signer.key_line(), "untrusted comment: x\nAAAA\ntrusted comment: y\n", "not a minisign signature"},
      {"malformed key: short", "RWQAAAA", signer.sign(data, true), "key"},
      {"malformed key: not base64", std::string(56, '*'), signer.sign(data, true), "key"},
      {"malformed key: file without key line", "untrusted comment: x\n", signer.sign(data, true), "key"},
      {"malformed key: empty", "", signer.sign(data, true), "key"},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign(c.key, c.sig, data);
    if (!c.error_part) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // The 56 asterisks have the length of a key line, so they get as far as decoding and are
      // refused there.
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    }
  }
  // A key whose algorithm is not Ed25519.
  std::string key = signer.key_line();
  // The length stays at 56 and the text is still base64, so the algorithm check is reached: the
  // second byte changes from "d" to "t".
  key[1] = 'X';
  EXPECT_FALSE(parse_minisign_key(key).has_value());
}

}  // namespace
}  // namespace omvi::updates
