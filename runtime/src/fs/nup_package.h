#pragma once
// The `.nup` dump package as a RomFS source: the header and table-of-contents
// checks, the choice of base game or update, and the stored files of its
// ExeFS and RomFS folders with their places in the package.

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::services::fs {

struct NupFileEntry {
  std::string path;  // relative to the listed folder, "/" between components
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // in the package file
};

struct NupContents {
  std::uint32_t version = 0;  // of the content that gave the RomFS folder
  std::vector<NupFileEntry> exefs;
  std::vector<NupFileEntry> romfs;
};

// True for a readable file that begins with the package magic.
bool IsNupPackage(const std::string& path);

// False with a message in `error` (when given) on any fault; the lists are
// only meaningful after success.
bool OpenNupPackage(const std::string& path, NupContents& contents, std::string* error);

// The table of contents as read whole from a package, with its counts.
struct NupToc {
  const std::uint8_t* bytes = nullptr;
  std::uint64_t size = 0;
  std::uint64_t package_size = 0;  // the header's total size
  std::uint64_t folders = 0;
  std::uint64_t files = 0;
  std::uint64_t folder_records = 0;  // table offsets of the record arrays
  std::uint64_t file_records = 0;
  std::uint64_t child_list = 0;
  std::uint64_t child_words = 0;
  std::uint64_t strings = 0;
  std::uint64_t strings_size = 0;
  // One flag per folder: each folder may be listed once, so a table whose
  // folders list each other again cannot multiply the work.
  std::vector<std::uint8_t> visited;
};

// Lists one folder and its sub-folders into `entries`; never more entries
// than the package has files.
bool ListNupFolder(NupToc& toc, std::uint64_t folder, const std::string& prefix, std::uint32_t depth,
                   std::vector<NupFileEntry>& entries, std::string* error);

}  // namespace vexa::services::fs
