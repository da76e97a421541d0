#pragma once
// The mounted state of a Volume, shared by the mount and commit code and the
// file operations.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace vexa::services::fs {

struct VolumeState {
  std::filesystem::path root;
  std::filesystem::path work_folder;  // the root itself when nothing is staged
  std::filesystem::path commit_marker;
  std::filesystem::path journal;
  std::mutex lock;
  // Byte order (std::string compares as unsigned bytes).
  std::set<std::string> pending_deletions;
  bool journaled = false;
  bool read_only = false;
  bool ready = false;
  // Changes go to a write area: journaled and writable. A read-only journaled
  // Volume shows the committed folder and owns no write area, so it never
  // disturbs a writable Volume of the same folder in this process.
  bool staged = false;
};

}  // namespace vexa::services::fs
