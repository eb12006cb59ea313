/*
 * Finds the display name of a program from the path of its executable. find_desktop_name goes
 * through the directories in order, parses their entries with read_entry and lets
 * exec_names_executable compare the program that exec_program takes out of each Exec value; the
 * first match ends the search. DescriptionCache puts a mutex-guarded map in front of that search
 * and keeps misses as well as hits.
 */
#include "audio/sessions/desktop_entries.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "core/env.h"

namespace omvi::audio::sessions {
namespace {

// Larger files are skipped whole, not cut short; one of exactly 262144 bytes is still read.
constexpr std::uintmax_t kMaxEntryBytes = 256 * 1024;

// Splits an Exec value into words: double quotes group, a backslash inside
// them escapes the next character.
std::vector<std::string> exec_words(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      // A backslash that ends the input has nothing to escape and is kept as a plain character.
      if (c == '\\' && i + 1 < exec.size()) {
        word += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      // Setting in_word here lets an empty pair of quotes count as a word, though no character is
      // added.
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}


struct Entry {
  std::string name, exec;
  bool application = false, hidden = false;
};

std::optional<Entry> read_entry(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxEntryBytes) return std::nullopt;
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Entry e;
  bool main_group = false;
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the '\r' of a CRLF file, which would make the header comparison below fail.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Other groups, such as desktop actions, can have their own Name and Exec, which must not
      // overwrite the main ones.
      main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!main_group) continue;
    // Splits at the first '=' only, so a value such as "env A=b prog" stays whole.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // For a value of blanks only the search gives npos, and erase then empties it.
    value.erase(0, value.find_first_not_of(' '));
    if (key == "Name") e.name = value;
    else if (key == "Exec") e.exec = value;
    else if (key == "Type") e.application = value == "Application";
    else if (key == "Hidden") e.hidden = value == "true";  // a deleted entry (NoDisplay ones still name their program)
  }
  return e;
}

}  // namespace

std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string exec_program(std::string_view exec) {
  auto words = exec_words(exec);
  std::size_t i = 0;
  if (i < words.size() && (words[i] == "env" || words[i] == "/usr/bin/env")) {
    ++i;
    // For "env GDK_BACKEND=x11 -u FOO zoom %U", i goes from 1 to 2, then past FOO to 4, which is
    // "zoom".
    while (i < words.size() && (words[i].find('=') != std::string::npos || words[i].starts_with('-'))) {
      // "-u NAME" and "--unset NAME" take the next word along.
      if (words[i] == "-u" || words[i] == "--unset") ++i;
      ++i;
    }
  }
  // i can lie beyond the end: "env -u" has two words and leaves it at 3.
  return i < words.size() ? words[i] : std::string();
}

bool exec_names_executable(std::string_view exec, const std::string& executable) {
  const std::string program = exec_program(exec);
  // Without this, an empty program would match an empty path or one ending in a slash.
  if (program.empty() || executable.empty()) return false;
  if (program.find('/') != std::string::npos) return program == executable;
  return program == file_name(executable);
}

std::vector<std::filesystem::path> application_dirs() {
  std::vector<std::filesystem::path> dirs;
  const auto absolute = [](const std::string& p) { return !p.empty() && p[0] == '/'; };
  if (auto home = core::env_text("XDG_DATA_HOME"); home && absolute(*home)) {
    dirs.push_back(std::filesystem::path(*home) / "applications");
  } else if (auto h = core::env_text("HOME"); h && absolute(*h)) {
    dirs.push_back(std::filesystem::path(*h) / ".local/share/applications");
  }
  std::string list = core::env_text("XDG_DATA_DIRS").value_or("");
  if (list.empty()) list = "/usr/local/share:/usr/share";
  // With "/a:/b", start is 0, then 3, then 6, which ends the loop; min turns the npos after the
  // last part into the list's length.
  for (std::size_t start = 0; start <= list.size();) {
    const auto colon = std::min(list.find(':', start), list.size());
    const std::string dir = list.substr(start, colon - start);
    if (absolute(dir)) dirs.push_back(std::filesystem::path(dir) / "applications");
    start = colon + 1;
  }
  return dirs;
}

std::optional<std::string> find_desktop_name(const std::vector<std::filesystem::path>& dirs,
                                             const std::string& executable) {
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // A missing directory sets ec and yields no files; an error midway ends the walk but keeps the
    // files already found.
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    // Directory iteration order is unspecified; sorting makes the choice among several matching
    // entries repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto e = read_entry(f);
      if (!e || !e->application || e->hidden || e->name.empty()) continue;
      if (exec_names_executable(e->exec, executable)) return e->name;
    }
  }
  return std::nullopt;
}

DescriptionCache::DescriptionCache(Reader reader) : reader_(std::move(reader)) {
  // The directories are worked out inside the lambda, so the environment is read at each cache
  // miss, not at construction.
  if (!reader_) reader_ = [](const std::string& exe) { return find_desktop_name(application_dirs(), exe); };
}

std::optional<std::string> DescriptionCache::description(const std::string& executable) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(executable); it != cache_.end()) return it->second;
  }
  // Runs unlocked, so two threads missing the same path may both call the reader, and the later
  // result replaces the earlier.
  auto found = reader_(executable);
  std::lock_guard lock(mutex_);
  cache_[executable] = found;
  return found;
}

}  // namespace omvi::audio::sessions
