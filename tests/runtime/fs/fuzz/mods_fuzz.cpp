// libFuzzer target for what a mods folder hands the runtime: the option layer
// list and archive headers. Every accepted layer path stays inside its mod
// folder, and a merged header keeps the game's size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "config/log.h"
#include "fs/romfs_mods.h"

namespace {

std::string g_dir;

void write(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/vexa-mods-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    vexa::log::set_level(vexa::log::kError);
  }
  using namespace vexa::services::fs;
  write(g_dir + "/.mod_layers.tsv", data, size);
  for (const auto& [mod, paths] : ReadOptionLayers(g_dir))
    for (const std::string& p : paths) {
      if (p.empty() || p[0] == '/' || p[0] == '\\' || p.find(':') != std::string::npos) std::abort();
      std::size_t start = 0;
      for (;;) {
        const std::size_t sep = p.find_first_of("/\\", start);
        const std::string part = p.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        if (part == "." || part == ".." || (part.empty() && sep != std::string::npos)) std::abort();
        if (sep == std::string::npos) break;
        start = sep + 1;
      }
    }
  // The first half is the game's header, the second a mod's.
  const std::size_t half = size / 2;
  write(g_dir + "/game.arh", data, half);
  write(g_dir + "/mod.arh", data + half, size - half);
  std::vector<std::uint8_t> out;
  const std::uint64_t base = size ? data[0] * 16ull : 0;
  if (MergeArchiveHeader(g_dir + "/game.arh", base, {{g_dir + "/mod.arh", base, true, "m"}}, out) && out.size() != half)
    std::abort();
  return 0;
}
