/*
 * Looks up stream properties and reads a process id from them; an absent key and an empty value
 * look the same to callers.
 */
#include "audio/device/audio_system.h"

#include <charconv>

namespace omvi::audio::device {
namespace {

std::optional<int> parse_pid(const Properties& props) {
  std::string text = property(props, "application.process.id");
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be one positive int: "42 ", "0", an empty text and an overflowing number
  // all give nothing.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::string property(const Properties& props, const std::string& key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

std::optional<int> SinkInputInfo::process_id() const { return parse_pid(properties); }
std::optional<int> SourceOutputInfo::process_id() const { return parse_pid(properties); }

}  // namespace omvi::audio::device
