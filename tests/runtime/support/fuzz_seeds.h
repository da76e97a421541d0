#pragma once
// For the seed writers of fuzz targets: they take SEED_DIR WORK_DIR and start
// both empty, so a bounded run never carries inputs over from an earlier one.

#include <cstdio>
#include <filesystem>

namespace vexa::testing {
// False after printing the usage.
inline bool fresh_seed_dirs(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: make_seeds SEED_DIR WORK_DIR\n", stderr);
    return false;
  }
  for (const char* dir : {argv[1], argv[2]}) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  return true;
}
}  // namespace vexa::testing
