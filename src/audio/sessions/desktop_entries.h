// Program descriptions from the XDG application entries: the `Name` of the
// `.desktop` file whose `Exec` runs a given executable.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace omvi::audio::sessions {

// The last component of a path ("/usr/bin/mpv" -> "mpv"). Any thread.
std::string file_name(std::string_view path);

// The program an `Exec` line runs: its first word, with quotes removed and an
// `env VAR=value ...` prefix skipped. Empty when there is none. Any thread.
std::string exec_program(std::string_view exec);

// Whether an entry's `Exec` program names `executable` (a full path): the same
// path, or, for a bare name, the same file name. Any thread.
bool exec_names_executable(std::string_view exec, const std::string& executable);

// The application directories in XDG order: $XDG_DATA_HOME/applications
// (~/.local/share when unset), then each of $XDG_DATA_DIRS
// (/usr/local/share:/usr/share when unset). Any thread.
std::vector<std::filesystem::path> application_dirs();

// The `Name` (unlocalised) of the first entry in `dirs` (each searched
// recursively, entries sorted by path) that is a visible application whose
// `Exec` names `executable`; none when no entry does. Blocking (file reads).
std::optional<std::string> find_desktop_name(const std::vector<std::filesystem::path>& dirs,
                                             const std::string& executable);

// A per-executable cache of descriptions, the absence of one included: the
// entries are read once per path for the life of the cache. The lock is held
// for one lookup or one insertion, never while entries are read. Any thread.
class DescriptionCache {
 public:
  using Reader = std::function<std::optional<std::string>(const std::string& executable)>;
  // `reader` null: find_desktop_name over application_dirs().
  explicit DescriptionCache(Reader reader = nullptr);

  std::optional<std::string> description(const std::string& executable);

 private:
  Reader reader_;
  std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> cache_;
};

}  // namespace omvi::audio::sessions
