// module_deps [ROOT]: lists every include edge that the allowed-dependency
// table of ROOT (default: the current folder) does not allow; exits 1 on any.
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/module_deps/module_deps.h"

int main(int argc, char** argv) {
  const std::filesystem::path root = argc > 1 ? argv[1] : ".";
  std::ifstream in(root / "cmake/module_deps.txt");
  if (!in) {
    std::cerr << "module_deps: cannot read " << (root / "cmake/module_deps.txt") << "\n";
    return 2;
  }
  std::stringstream table;
  table << in.rdbuf();
  const auto violations = omvi::tools::check_module_deps(root, table.str());
  for (const auto& v : violations) std::cout << v.file << ": " << v.message << "\n";
  return violations.empty() ? 0 : 1;
}
