#pragma once
// A host folder mounted as a guest file system. A journaled Volume (save
// data) never changes its folder directly: changes are staged in a write
// area beside it (NAME.work.PID) and reach the folder only through a commit,
// which becomes durable at one rename (NAME.journal.PID to NAME.commit) and
// is finished by the next mount if the process dies while applying it. A
// plain Volume (the RomFS folder) acts on its folder directly.
//
// Guest paths handed to the operations are in the form NormalizeGuestPath
// makes. Every operation answers a console result code.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/vfile.h"

namespace vexa::services::fs {

struct VolumeState;

struct DirItem {
  std::string name;
  bool is_dir = false;
  std::int64_t size = 0;  // 0 for a directory, -1 when unreadable
};

// Seconds since 1970-01-01 UTC.
struct FileTimeStamp {
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::uint64_t accessed = 0;
  std::uint8_t valid = 0;
};

class Volume {
 public:
  // Mounts; never fails: the caller checks IsReady.
  Volume(const std::string& folder, bool journaled, bool read_only, std::uint64_t quota);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  bool IsReady() const;
  // 0 or 0x3E802; 0 at once for a plain or read-only Volume.
  std::uint32_t CommitSaveData();

  std::uint32_t CreateFile(const std::string& path, std::int64_t size);
  std::uint32_t DeleteFile(const std::string& path);
  std::uint32_t CreateDirectory(const std::string& path);
  std::uint32_t DeleteDirectory(const std::string& path);
  std::uint32_t DeleteDirectoryRecursively(const std::string& path);
  std::uint32_t CleanDirectoryRecursively(const std::string& path);
  std::uint32_t RenameFile(const std::string& from, const std::string& to);
  std::uint32_t RenameDirectory(const std::string& from, const std::string& to);
  // 0 directory, 1 file.
  std::uint32_t GetEntryType(const std::string& path, std::uint32_t& type);
  std::uint32_t OpenFile(const std::string& path, std::uint32_t mode, std::shared_ptr<VFile>& file);
  // In byte order of names.
  std::uint32_t ListDirectory(const std::string& path, std::vector<DirItem>& items);
  std::uint64_t UsedSize();
  std::uint32_t GetFileTimeStampRaw(const std::string& path, FileTimeStamp& stamp);

  std::unique_ptr<VolumeState> state;
  std::uint64_t quota = 0;  // bytes, 0 for none; never enforced
  bool journaled = false;
  bool read_only = false;
};

// Finishes a decided commit of the save folder and discards the write areas
// and journals of processes that died before deciding theirs.
void RecoverSaveCommits(const std::string& folder);

// Applies the commit marker to the save folder `root`; the changes counted,
// or -1 when the marker cannot be read or a file cannot be moved (the marker
// then stays). Only the save's own folder and a write area beside it are
// ever touched, whatever the marker names.
int ReplayCommit(const std::string& marker, const std::string& root);

// "vexa_save_" and the 64-bit FNV-1a hash of the folder path in hex.
std::string save_mutex_name(const std::string& folder);

namespace testing {
// Called by the replay once it has read the marker ("read"), after its
// deletion phase ("deletions") and after moving the files, before the marker
// is removed ("files").
void set_replay_phase_hook(void (*hook)(const char* phase));
}  // namespace testing

}  // namespace vexa::services::fs
