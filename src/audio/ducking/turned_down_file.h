// "turned-down.json": the volumes Omvi lowered and has not put back yet, so
// that a run that ends without restoring (crash, kill, power loss) is repaired
// at the next start.
//
// Content: one compact JSON array of [session id, saved volume] pairs, the
// volume the shortest decimal that reads back as the same 32-bit float (a
// whole number keeps ".0", a non-finite one is null): [["A",0.5],["B",1.0]].
// The file exists only while it lists something.
//
// The ducking thread and the start-up restore thread both write it: one
// TurnedDownFile is shared by both, its mutex orders their writes, and every
// write holds both parts, the ducking thread's lowered sessions and the
// restore's leftovers (entries whose program was not running at start), so
// neither side drops the other's entries. Writes are atomic (temporary file,
// flush, rename).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace omvi::audio::ducking {

inline constexpr std::string_view kTurnedDownFileName = "turned-down.json";

struct TurnedDownEntry {
  std::string session_id;
  float volume = 1.0f;
  bool operator==(const TurnedDownEntry&) const = default;
};

// The file's text for `entries`. Any thread.
std::string format_turned_down(const std::vector<TurnedDownEntry>& entries);
// Reads the file's text: the whole of it must be one JSON array of
// [text, number] pairs (white space around it allowed). Any thread.
Result<std::vector<TurnedDownEntry>, std::string> parse_turned_down(std::string_view text);

// `local_data_dir / "turned-down.json"`; none when there is no data directory.
std::optional<std::filesystem::path> turned_down_path(const std::optional<std::filesystem::path>& local_data_dir);

class TurnedDownFile {
 public:
  // `path` none: nothing is ever read, written or deleted.
  explicit TurnedDownFile(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

  const std::optional<std::filesystem::path>& path() const { return path_; }

  // The entries in the file: none when there is no file (or no path); an error
  // when it cannot be read or does not parse (a torn file is left alone). Any
  // plain thread.
  Result<std::optional<std::vector<TurnedDownEntry>>, std::string> read() const;

  // Start-up, before the restore thread starts: `entries` (read from the file)
  // are kept in every write until the restore says which remain.
  void begin_restore(std::vector<TurnedDownEntry> entries);
  // Restore thread: the entries whose program was not running; written with
  // the ducking thread's ones (the file is deleted when both are empty).
  void store_leftovers(std::vector<TurnedDownEntry> leftovers);
  // Ducking thread: the sessions it holds lowered now, in its list's order.
  void store_ducked(std::vector<TurnedDownEntry> ducked);

 private:
  void write_locked();

  const std::optional<std::filesystem::path> path_;
  std::mutex mutex_;
  std::vector<TurnedDownEntry> leftovers_;
  std::vector<TurnedDownEntry> ducked_;
};

}  // namespace omvi::audio::ducking
