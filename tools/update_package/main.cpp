// update_package TREE VERSION OUT.zip
//   Writes the update package of an install tree: every file and folder of
//   TREE plus the manifest "omvi-release.json" for VERSION. Sign the result
//   with minisign (minisign -S -m OUT.zip, or -H... for a prehashed one).
#include <cstdio>

#include "updates/package.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: update_package TREE VERSION OUT.zip\n");
    return 2;
  }
  if (auto ok = omvi::updates::write_package(argv[1], argv[2], argv[3]); !ok) {
    std::fprintf(stderr, "update_package: %s\n", ok.error().c_str());
    return 1;
  }
  return 0;
}
