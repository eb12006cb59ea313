/*
 * Parses the table text into a Table, then walks src, platform and app and tests their include
 * lines against it. Files and include names are both turned into modules by the longest listed
 * name that is a folder prefix, so the two sides of an edge are named alike. Table faults and tree
 * faults gather in one vector, table faults first, and a faulty table does not stop the scan of
 * the tree.
 */
#include "tools/module_deps/module_deps.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace omvi::tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTableName = "cmake/module_deps.txt";

struct Table {
  std::map<std::string, std::set<std::string>> allowed;  // module -> modules it may include
  std::set<std::string> test_extra;
  std::set<std::string> generated;
  std::map<std::string, std::string> owned;  // library header -> the one module that includes it
};

// Root modules are named by their path from the root, the rest by their path below src/. Both the
// table rules and the prefix lookups depend on this split.
bool is_root_module(const std::string& m) { return m == "app" || m.starts_with("platform/"); }

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Adds an entry to `out` for a fault and keeps reading, so one bad line does not hide the next.
// Checks that compare names wait until every line is read, which lets a module be used above the
// line that lists it.
Table read_table(const std::string& text, std::vector<DepViolation>& out) {
  Table t;
  std::istringstream in(text);
  int line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    line = line.substr(0, line.find('#'));
    if (words(line).empty()) continue;
    const auto colon = line.find(':');
    const auto name = colon == std::string::npos ? std::vector<std::string>{} : words(line.substr(0, colon));
    // Both "net core" (no colon) and "a b: c" (two names) fail here.
    if (name.size() != 1) {
      out.push_back({kTableName, "line " + std::to_string(line_no) + ": expected \"module: modules\""});
      continue;
    }
    const auto deps = words(line.substr(colon + 1));
    if (name[0] == "tests") {
      t.test_extra.insert(deps.begin(), deps.end());
    } else if (name[0] == "generated") {
      t.generated.insert(deps.begin(), deps.end());
    } else if (name[0] == "owned") {
      if (deps.size() != 2) {
        out.push_back({kTableName, "line " + std::to_string(line_no) + ": expected \"owned: header module\""});
      } else {
        // A later line for the same header replaces the earlier owner.
        t.owned[deps[0]] = deps[1];
      }
    } else if (!t.allowed.emplace(name[0], std::set<std::string>(deps.begin(), deps.end())).second) {
      // emplace leaves the first listing in place; the dependencies of the second are dropped.
      out.push_back({kTableName, "module " + name[0] + " is listed twice"});
    }
  }
  for (const auto& [header, owner] : t.owned)
    if (!t.allowed.contains(owner)) out.push_back({kTableName, header + " is owned by unknown module " + owner});
  for (const auto& [module, deps] : t.allowed) {
    for (const auto& dep : deps) {
      if (!t.allowed.contains(dep)) out.push_back({kTableName, module + " lists unknown module " + dep});
      if (!is_root_module(module) && is_root_module(dep))
        out.push_back({kTableName, module + " is under src/ and may not depend on " + dep});
      if (module.starts_with("platform/") && dep == "app")
        out.push_back({kTableName, module + " may not depend on app"});
    }
    if (module == "core" && !deps.empty()) out.push_back({kTableName, "core depends on nothing of ours"});
  }
  return t;
}

// The longest name in `names` that is `path` or a folder prefix of it.
std::optional<std::string> longest_prefix(const std::string& path, const std::set<std::string>& names) {
  std::optional<std::string> best;
  for (const auto& n : names) {
    // The '/' test keeps matches to whole folder names: "audio/dsp" covers "audio/dsp/fft.h" but
    // not "audio/dsp2/fft.h".
    const bool match = path == n || (path.size() > n.size() && path.starts_with(n) && path[n.size()] == '/');
    if (match && (!best || n.size() > best->size())) best = n;
  }
  return best;
}

std::set<std::string> keys(const std::map<std::string, std::set<std::string>>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

bool is_source(const fs::path& p) {
  const auto ext = p.extension().string();
  return ext == ".h" || ext == ".cpp" || ext == ".in";
}

}  // namespace

std::vector<DepViolation> check_module_deps(const fs::path& root, const std::string& table_text) {
  std::vector<DepViolation> out;
  const Table table = read_table(table_text, out);
  const std::set<std::string> modules = keys(table.allowed);
  std::set<std::string> src_modules, root_modules;
  for (const auto& m : modules) (is_root_module(m) ? root_modules : src_modules).insert(m);

  // Lines are matched one at a time with no preprocessing: an include inside an inactive #if still
  // counts, one after // does not.
  static const std::regex include_re(R"(^\s*#\s*include\s*"([^"]+)\")");
  static const std::regex library_include_re(R"(^\s*#\s*include\s*<([^>]+)>)");
  for (const char* top : {"src", "platform", "app"}) {
    if (!fs::exists(root / top)) continue;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root / top))
      if (entry.is_regular_file() && is_source(entry.path())) files.push_back(entry.path());
    // Directory iteration has no fixed order; sorting keeps the report stable between runs.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      const std::string rel = fs::relative(path, root).generic_string();
      const std::string folder = fs::path(rel).parent_path().generic_string();
      const bool in_src = rel.starts_with("src/");
      const auto module = in_src ? longest_prefix(folder.substr(4), src_modules) : longest_prefix(folder, root_modules);
      if (!module) {
        out.push_back({rel, "folder " + folder + " belongs to no module of " + kTableName});
        continue;
      }
      const bool is_test = rel.ends_with("_test.cpp");
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, library_include_re)) {
          // The text between the brackets must equal the table's header name exactly; headers with
          // no owner pass.
          const auto owner = table.owned.find(m[1]);
          if (owner != table.owned.end() && owner->second != *module)
            out.push_back({rel, "<" + owner->first + "> is included only by " + owner->second + ", which wraps it"});
          continue;
        }
        if (!std::regex_search(line, m, include_re)) continue;
        const std::string inc = m[1];
        // Must come before the module lookup, where a build output could be reported as naming no
        // module.
        if (longest_prefix(inc, table.generated)) continue;
        if (is_test && longest_prefix(inc, table.test_extra)) continue;
        // platform/ and app headers are named from the root, src/ headers from src/.
        const auto target = longest_prefix(inc, root_modules) ? longest_prefix(inc, root_modules)
                                                              : longest_prefix(inc, src_modules);
        // A bare "fft.h" ends here even if that file sits beside the includer, since names are
        // matched only from the root or from src/.
        if (!target) {
          out.push_back({rel, "\"" + inc + "\" names no module"});
        } else if (*target != *module && !table.allowed.at(*module).contains(*target)) {
          // Only direct edges count: app listing platform/pulse does not let it include audio/dsp.
          out.push_back({rel, *module + " may not include " + *target + " (\"" + inc + "\")"});
        }
      }
    }
  }
  return out;
}

}  // namespace omvi::tools
