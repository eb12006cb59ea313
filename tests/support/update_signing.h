// Helpers of the update tests (the updater's and the shell's guarded install):
// running programs, minisign keys (the real minisign tool), a libsodium signer
// for tampered signatures, and zips written entry by entry. Tests that use it
// link libsodium and libzip.
#pragma once

#include <sodium.h>
#include <sys/stat.h>
#include <zip.h>

#include "tests/support/temp_dir.h"

#include <array>
#include <cstring>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace omvi::testing {

namespace fs = std::filesystem;


inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  const std::string s = read_text(p);
  return {s.begin(), s.end()};
}

inline void write_text(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
}

struct RunResult {
  int code = -1;
  std::string output;
};

// Runs a shell command line and collects its standard output.
inline RunResult run_command(const std::string& command) {
  RunResult r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  const int status = ::pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// A key pair made by the real minisign tool (no password).
class MinisignTool {
 public:
  explicit MinisignTool(const fs::path& dir) : pub_(dir / "key.pub"), sec_(dir / "key.sec") {
    const auto r = run_command("minisign -G -W -f -p " + quote(pub_) + " -s " + quote(sec_) + " >/dev/null 2>&1");
    if (r.code != 0) throw std::runtime_error("minisign -G failed");
  }
  // The public key file's text.
  std::string key_file() const { return read_text(pub_); }
  // The key line alone.
  std::string key_line() const {
    const std::string f = key_file();
    const auto nl = f.find('\n');
    return f.substr(nl + 1, f.find('\n', nl + 1) - nl - 1);
  }
  // The signature file's text for `file` (legacy: "Ed", else prehashed "ED").
  std::string sign(const fs::path& file, bool legacy, const std::string& trusted = "omvi test") const {
    const fs::path sig = file.string() + ".minisig";
    const auto r = run_command("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(sec_) + " -m " +
                               quote(file) + " -x " + quote(sig) + " -t '" + trusted + "' >/dev/null 2>&1");
    if (r.code != 0) throw std::runtime_error("minisign -S failed");
    return read_text(sig);
  }

 private:
  fs::path pub_, sec_;
};

inline std::string b64(const std::uint8_t* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Writes minisign keys and signatures with libsodium, with any key id and
// trusted comment (tampered cases).
class TestSigner {
 public:
  TestSigner() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(id_.data(), id_.size());
  }
  void set_key_id(std::array<std::uint8_t, 8> id) { id_ = id; }
  std::array<std::uint8_t, 8> key_id() const { return id_; }

  std::string key_line() const {
    std::vector<std::uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), id_.begin(), id_.end());
    raw.insert(raw.end(), pk_.begin(), pk_.end());
    return b64(raw.data(), raw.size());
  }
  std::string key_file() const { return "untrusted comment: test key\n" + key_line() + "\n"; }

  std::string sign(const std::vector<std::uint8_t>& data, bool prehashed, const std::string& trusted = "omvi test",
                   const std::string& trusted_shown = "") const {
    std::array<std::uint8_t, 64> sig{};
    if (prehashed) {
      std::array<std::uint8_t, 64> h{};
      crypto_generichash(h.data(), h.size(), data.data(), data.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, h.data(), h.size(), sk_.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), sk_.data());
    }
    std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), id_.begin(), id_.end());
    line.insert(line.end(), sig.begin(), sig.end());
    std::vector<std::uint8_t> global_in(sig.begin(), sig.end());
    global_in.insert(global_in.end(), trusted.begin(), trusted.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_in.data(), global_in.size(), sk_.data());
    return "untrusted comment: test signature\n" + b64(line.data(), line.size()) + "\ntrusted comment: " +
           (trusted_shown.empty() ? trusted : trusted_shown) + "\n" + b64(global.data(), global.size()) + "\n";
  }

 private:
  std::array<std::uint8_t, 32> pk_{};
  std::array<std::uint8_t, 64> sk_{};
  std::array<std::uint8_t, 8> id_{};
};

struct ZipEntry {
  std::string name;
  std::string data;
  unsigned mode = S_IFREG | 0644;  // 0: no Unix attributes
};

// A zip of exactly these entries (names as given, repeats allowed).
inline std::vector<std::uint8_t> make_zip(const fs::path& dir, const std::vector<ZipEntry>& entries) {
  const fs::path out = dir / "made.zip";
  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  std::vector<std::pair<std::string, std::string>> patches;
  for (const auto& e : entries) {
    zip_int64_t index;
    if (!e.name.empty() && e.name.back() == '/' && e.data.empty()) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // libzip frees the copy with the source, but drops an empty buffer
      // without freeing it: empty data goes in as no buffer at all.
      void* copy = nullptr;
      if (!e.data.empty()) {
        copy = std::malloc(e.data.size());
        std::memcpy(copy, e.data.data(), e.data.size());
      }
      zip_source_t* src = zip_source_buffer(z, copy, e.data.size(), copy ? 1 : 0);
      // libzip refuses a repeated name: a repeat goes in under a placeholder
      // of the same length, patched to the name in the bytes afterwards.
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      if (index < 0) {
        const std::string placeholder(e.name.size(), '~');
        index = zip_file_add(z, placeholder.c_str(), src, ZIP_FL_ENC_RAW);
        patches.emplace_back(placeholder, e.name);
      }
    }
    if (index < 0) throw std::runtime_error("zip add " + e.name);
    if (e.mode) zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(e.mode) << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  std::string text = read_text(out);
  for (const auto& [from, to] : patches)
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return {text.begin(), text.end()};
}

}  // namespace omvi::testing
