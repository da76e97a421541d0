#pragma once
// What the fuzz targets and their seed writers share.

#include <cstdio>
#include <filesystem>

#include "config/log.h"

namespace fuzz_support {

// The runtime log stays quiet: errors only, no file, nothing on stderr.
inline void quiet_log() {
  vexa::log::Options o;
  o.path = "";
  o.echo_stderr = false;
  o.level = vexa::log::kError;
  vexa::log::init(o);
}

// Seed writers take SEED_DIR WORK_DIR and start both empty; false after
// printing the usage.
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

}  // namespace fuzz_support
