/*
 * Turns lists of lowered volumes into JSON text and back, and keeps the file in step with two
 * lists held in memory. Each store call replaces its own list under the mutex and rewrites the
 * whole file from both. begin_restore() only fills the leftovers, so it has to run before the
 * first store_ducked(), whose write would otherwise drop the old entries. read() looks at the disk
 * alone and takes no lock.
 */
#include "audio/ducking/turned_down_file.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/file_io.h"
#include "core/json.h"

namespace omvi::audio::ducking {
namespace {

constexpr std::size_t kMaxFileBytes = 1 << 20;

void append_volume(std::string& out, float volume) {
  // JSON has no number for NaN or infinity.
  if (!std::isfinite(volume)) {
    out += "null";
    return;
  }
  char buf[64];
  // The float overload without a precision writes the shortest text that reads back the same: 0.8f
  // gives "0.8", where a double would give 0.800000011920929. 1.0f gives "1" and gets its ".0"
  // below, while "1e-07" stays as it is.
  const auto r = std::to_chars(buf, buf + sizeof buf, volume);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // A whole number keeps its ".0", as a float is written in JSON here.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

std::string format_turned_down(const std::vector<TurnedDownEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += '[';
    // dump_json adds the quotes and escapes, since an id holds names chosen by other programs.
    out += core::dump_json(core::Json(entries[i].session_id));
    out += ',';
    append_volume(out, entries[i].volume);
    out += ']';
  }
  out += ']';
  return out;
}

Result<std::vector<TurnedDownEntry>, std::string> parse_turned_down(std::string_view text) {
  auto json = core::parse_json(text);
  if (!json) return unexpected("turned-down.json: " + json.error().message);
  if (!json->is_array()) return unexpected(std::string("turned-down.json: not an array"));
  std::vector<TurnedDownEntry> entries;
  for (const auto& row : *json) {
    // One malformed row rejects the whole text; no partial list is returned.
    if (!row.is_array() || row.size() != 2 || !row[0].is_string() || !row[1].is_number())
      return unexpected(std::string("turned-down.json: an entry is not [text, number]"));
    entries.push_back({row[0].get<std::string>(), static_cast<float>(row[1].get<double>())});
  }
  return entries;
}

std::optional<std::filesystem::path> turned_down_path(const std::optional<std::filesystem::path>& local_data_dir) {
  // An empty directory counts as none, otherwise the bare file name would land in the working
  // directory.
  if (!local_data_dir || local_data_dir->empty()) return std::nullopt;
  return *local_data_dir / kTurnedDownFileName;
}

Result<std::optional<std::vector<TurnedDownEntry>>, std::string> TurnedDownFile::read() const {
  if (!path_) return std::optional<std::vector<TurnedDownEntry>>();
  auto text = core::read_file(*path_, kMaxFileBytes);
  if (!text) {
    // A missing file is the normal state when nothing was left lowered, so it is no error.
    if (text.error().code == std::errc::no_such_file_or_directory) return std::optional<std::vector<TurnedDownEntry>>();
    return unexpected(text.error().message);
  }
  auto entries = parse_turned_down(*text);
  if (!entries) return unexpected(std::move(entries).error());
  return std::optional<std::vector<TurnedDownEntry>>(std::move(*entries));
}

void TurnedDownFile::begin_restore(std::vector<TurnedDownEntry> entries) {
  std::lock_guard lock(mutex_);
  leftovers_ = std::move(entries);
}

void TurnedDownFile::store_leftovers(std::vector<TurnedDownEntry> leftovers) {
  std::lock_guard lock(mutex_);
  leftovers_ = std::move(leftovers);
  write_locked();
}

void TurnedDownFile::store_ducked(std::vector<TurnedDownEntry> ducked) {
  std::lock_guard lock(mutex_);
  ducked_ = std::move(ducked);
  write_locked();
}

// The caller holds mutex_, as both lists are read here.
void TurnedDownFile::write_locked() {
  if (!path_) return;
  std::vector<TurnedDownEntry> all = ducked_;
  // Lowered sessions come before leftovers. If an id is in both, restore_turned_down() takes the
  // first match after a restart, the lowered session's volume.
  all.insert(all.end(), leftovers_.begin(), leftovers_.end());
  if (all.empty()) {
    std::error_code ec;
    std::filesystem::remove(*path_, ec);  // a missing file is fine; other failures are silent too
    return;
  }
  (void)core::write_file_atomic(*path_, format_turned_down(all));  // ducking works the same without the file
}

}  // namespace omvi::audio::ducking
