// Unpacking a .nup package into the folder layout the game-files check reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gamefiles/nup_format.h"

namespace tsr_launcher {
class App;
}

namespace tsr_launcher::nup {

namespace fs = std::filesystem;

inline constexpr std::size_t kBufferSize = 0x100000;
inline constexpr const char* kTreeInvalid = "The .nup package tree is invalid.";

struct ListedEntry {
  fs::path destination;
  std::uint32_t folder = 0;
};

struct Content {
  std::string fingerprint;
  std::vector<ListedEntry> entries;
};

std::string fingerprint(const Index& index);

std::variant<Content, std::string> list_nup_content(const Index& index, const fs::path& root);

using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total, const std::string& file)>;

struct UnpackContext {
  ProgressFn progress;
  std::function<bool()> cancel;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  const Index* index = nullptr;
  int fd = -1;
  // The package's read buffer, dropped at every seek.
  std::vector<char> buffer;
  std::size_t buffer_pos = 0, buffer_fill = 0;
  std::uint64_t file_pos = 0;
  // Folders already written: each is written once per import, so a listing
  // that names a folder twice or forms a cycle is refused, not followed.
  std::vector<bool> extracted;
};

std::optional<std::string> extract_nup_files(UnpackContext& ctx, std::uint32_t folder, const fs::path& destination,
                                             std::uint32_t depth);

struct ProgressThrottle {
  std::uint64_t last = 0;
};

// Whether an event goes out for these values; updates the throttle when so.
bool should_emit_progress(ProgressThrottle& throttle, std::uint64_t done, std::uint64_t total);

// Sends "nup-progress" at most once per percent of the total.
void emit_nup_progress(App& app, ProgressThrottle& throttle, std::uint64_t done, std::uint64_t total,
                       const std::string& file);

// The blocking job of an import: unpacks the package at `package` into
// `unpack`, or returns at once when the marker says it is there already.
std::variant<fs::path, std::string> unpack_nup_task(App& app, const fs::path& package, const fs::path& unpack);

// What the space check asks for: 105 % of the unpacked size, at least 1 GiB;
// 24 GiB when the package cannot be read.
std::uint64_t space_needed(const fs::path& package);

// The import command's work: the unpack folder, or the failure text.
std::variant<fs::path, std::string> import_nup(App& app, const std::string& path);

}  // namespace tsr_launcher::nup
