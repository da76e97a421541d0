#pragma once
// Mods over the game's RomFS: replacement trees and option layers merged into
// the tree before layout, and the archive inputs (records, appended data,
// header versions) that change what the game reads from tq6.ard and tq6.arh.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fs/romfs_image.h"

namespace vexa::services::fs {

using TailSlice = ModTailSlice;

struct HeaderCandidate {
  std::string host_path;
  std::uint64_t tail_base = 0;
  bool has_slice = false;
  std::string mod;
};

struct ModSet {
  std::map<std::string, std::string> records;  // record key -> host path
  std::vector<TailSlice> tail_slices;
  std::vector<HeaderCandidate> header_candidates;
  std::uint64_t appended_bytes = 0;
};

struct ModStats {
  std::string mod;
  std::uint32_t files = 0;
  std::uint32_t replaced = 0;
  std::uint32_t added = 0;
};

// Never fails: problems are logged and the mod, layer or file is skipped.
// `host_folder` is the absolute folder the tree was scanned from.
void SetUpMods(ModSet& out, RomfsNode& root, const std::string& host_folder);
void MergeModFolder(RomfsNode& folder, const std::string& host_folder, ModStats& stats);
// `[mods] <key>` cut at ",", pieces trimmed of spaces and tabs, empties dropped.
std::vector<std::string> ReadModList(const char* key);
// `.mod_layers.tsv` of the mods folder: mod name -> accepted layer paths.
std::map<std::string, std::vector<std::string>> ReadOptionLayers(const std::string& mods_folder);
// Applies one mod's layers (merged trees, records of their .ard folders).
// True when the mod had an entry in the layer map.
bool ApplyOptionLayers(const std::map<std::string, std::vector<std::string>>& layers, const std::string& mod,
                       const std::string& mod_folder, RomfsNode& root, ModStats& stats,
                       std::map<std::string, std::string>& records);
// "a.rec" -> "a"; empty when the relative path gives no key.
std::string RecordKey(const std::string& relative_path);

// The game's header with the candidates' changed entries merged over it.
bool MergeArchiveHeader(const std::string& game_header, std::uint64_t archive_base_size,
                        const std::vector<HeaderCandidate>& candidates, std::vector<std::uint8_t>& out);
// pread until `length` bytes are in; false on an error or an early end.
bool ReadAtExactly(int fd, std::uint64_t offset, std::uint8_t* out, std::uint64_t length);
bool ReadWholeFile(const std::string& host_path, std::vector<std::uint8_t>& out);
bool ReadFilePart(const std::string& host_path, std::uint64_t offset, void* destination, std::uint64_t length,
                  std::uint64_t* file_size);

// Read path of tq6.ard in an image that mods changed.
bool ReadAppendedTail(const RomfsContent& content, std::uint64_t offset, void* destination, std::uint64_t length);
bool ReadFromModRecord(const RomfsContent& content, std::uint64_t offset, void* destination, std::uint64_t length);
bool ReadArchiveData(const RomfsContent& content, std::uint32_t file_index, std::uint64_t offset, void* destination,
                     std::uint64_t length);

// Build steps around SetUpMods for a folder image: notes the game's archive
// pair, sets up the mods, grows tq6.ard and merges tq6.arh into `content`.
void ApplyModsToTree(RomfsNode& root, RomfsContent& content);

}  // namespace vexa::services::fs
