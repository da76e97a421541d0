// libFuzzer target for the `.nup` reader and the RomFS build over a package:
// any input either fails with a message or gives an image whose segments
// cover it without gaps and whose files lie inside the package.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "config/log.h"
#include "fs/nup_package.h"
#include "fs/romfs_image.h"

namespace {

std::string g_path;

void check_image(const vexa::services::fs::RomfsImage& image, std::uint64_t package_size) {
  auto c = image.Snapshot();
  if (!c) std::abort();
  std::uint64_t at = 0;
  for (const auto& s : c->segments) {
    if (s.image_offset != at || s.length == 0) std::abort();
    at += s.length;
  }
  if (at != c->image_size || c->metadata.size() + 0x200 > c->image_size) std::abort();
  for (const auto& f : c->files)
    if (f.size != 0 && (f.source_offset > package_size || f.size > package_size - f.source_offset)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::log::Options options;
  options.path = "/dev/null";
  options.echo_stderr = false;
  vexa::log::init(options);
  char dir[] = "/tmp/romfs-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  g_path = std::string(dir) + "/game.nup";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Inputs are the table of contents and data after a header this target
  // writes, so that the checks past the header are reached.
  std::string bytes(128, '\0');
  std::memcpy(bytes.data(), "NUP\x01", 4);
  const std::uint64_t toc_size = size;
  const std::uint64_t toc_offset = 128;
  const std::uint64_t total = 128 + size;
  std::memcpy(bytes.data() + 0x08, &toc_offset, 8);
  std::memcpy(bytes.data() + 0x10, &toc_size, 8);
  std::memcpy(bytes.data() + 0x40, &total, 8);
  bytes.append(reinterpret_cast<const char*>(data), size);
  std::ofstream(g_path, std::ios::binary | std::ios::trunc) << bytes;

  vexa::services::fs::NupContents contents;
  std::string error;
  if (!vexa::services::fs::OpenNupPackage(g_path, contents, &error) && error.empty()) std::abort();
  vexa::services::fs::RomfsImage image;
  error.clear();
  if (vexa::services::fs::BuildRomfsImage(image, g_path, &error))
    check_image(image, total);
  else if (error.empty() || image.IsReady())
    std::abort();
  return 0;
}
