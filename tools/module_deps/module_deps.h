// The include-direction check: reads every module's #include lines and compares
// each edge with the allowed-dependency table (cmake/module_deps.txt).
//
// Table lines are "module: allowed modules", separated by spaces; "#" starts a
// comment. src/ modules are named by their include prefix ("audio/capture"),
// platform/ modules and app by their path ("platform/pulse", "app"). A module
// may always include itself. Three lines are special: "tests:" lists what test
// files (*_test.cpp) may include besides their module's edges,
// "generated:" lists include prefixes of build outputs, which are not checked,
// and "owned: HEADER MODULE" (one a line) names a library header that only
// MODULE includes, because it wraps it for everyone else.
//
// Rules: every quoted include names a module; every edge is in the table; no
// src/ module may list a platform/ module or app; core lists nothing; every
// folder with sources belongs to a module of the table.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace omvi::tools {

struct DepViolation {
  std::string file;  // relative to the root, or "cmake/module_deps.txt" for table faults
  std::string message;
};

// Checks the tree under `root` against `table` (the table file's text).
std::vector<DepViolation> check_module_deps(const std::filesystem::path& root, const std::string& table);

}  // namespace omvi::tools
