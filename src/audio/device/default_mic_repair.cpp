/*
 * Replaces a virtual microphone left as the default input with the source named in a small file.
 * repair_default_microphone reads and deletes that file, asks default_input_device_info for the
 * current default, and sets the stored source only if the current name matches a fixed table. The
 * file is used up by one attempt, so the order of its steps matters.
 */
#include "audio/device/default_mic_repair.h"

#include <array>
#include <system_error>

#include "audio/device/audio_device_info.h"
#include "core/env.h"
#include "core/file_io.h"

namespace omvi::audio::device {
namespace {

// Compared with a device's friendly description, not with its source name.
constexpr std::array<std::string_view, 4> kVirtualMicrophones = {"Omvi Mic", "BlackHole 2ch", "BlackHole 16ch",
                                                                 "CABLE Output"};
constexpr std::size_t kMaxFileBytes = 64 * 1024;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the code point at `i` (valid UTF-8 assumed; a stray byte counts as
// itself) and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  // A sequence cut off by the end of the text is taken as a single byte, which keeps the loop
  // below from reading past the end.
  if (i + n > s.size()) n = 1;
  if (n == 1) return {b, 1};
  // The shift leaves the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three and
  // 0x07 for four.
  char32_t c = b & (0xff >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {c, n};
}

}  // namespace

bool device_name_matches(std::string_view device_name, std::string_view table_name) {
  if (device_name == table_name) return true;
  // Beyond an exact match only a bracketed addition counts: "BlackHole 2ch (Virtual)" matches
  // "BlackHole 2ch", while "BlackHole 2ch Mix" does not. Case matters.
  return device_name.size() > table_name.size() + 1 && device_name.starts_with(table_name) &&
         device_name.substr(table_name.size(), 2) == " (";
}

bool is_virtual_microphone(std::string_view name) {
  for (auto base : kVirtualMicrophones)
    if (device_name_matches(name, base)) return true;
  return false;
}

std::string trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, n] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += n;
  }
  // end follows the last character that is not white space; for blank text it equals begin and the
  // result is empty.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const auto [c, n] = decode_at(text, i);
    i += n;
    if (!is_white_space(c)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::filesystem::path talk_default_input_dir(const std::optional<std::filesystem::path>& data_dir) {
  if (data_dir && !data_dir->empty()) return *data_dir;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

void repair_default_microphone(AudioSystem& audio, const std::filesystem::path& dir) {
  std::error_code ec;
  // The error is ignored, since without the directory the read below fails and the function
  // returns.
  std::filesystem::create_directories(dir, ec);
  const auto path = dir / kTalkDefaultInputFile;
  auto text = core::read_file(path, kMaxFileBytes);
  if (!text || !core::is_valid_utf8(*text)) return;  // the file stays for the next start
  std::filesystem::remove(path, ec);                 // consumed from here on, whatever happens
  auto current = default_input_device_info(audio);   // a monitor default is no microphone
  // A default that is no longer a virtual microphone is left alone, though the file is already
  // gone.
  if (!current || !*current || !is_virtual_microphone((*current)->name)) return;
  // Removes a trailing newline, for example, which would otherwise become part of the source name.
  const std::string id = trim_unicode_white_space(*text);
  if (id.empty()) return;
  (void)audio.set_default_source(id);
}

}  // namespace omvi::audio::device
