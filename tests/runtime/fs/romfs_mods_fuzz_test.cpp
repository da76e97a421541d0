// Bounded random-input driver for what mods hand the runtime: option layer
// lists and archive headers of any shape must never crash the host.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "fs/romfs_mods.h"
#include "fs_test_support.h"

namespace vexa::services::fs::test {
namespace {

std::string random_bytes(std::mt19937_64& rng, std::size_t max, const std::string& alphabet = {}) {
  std::string s(rng() % max, '\0');
  for (char& c : s) c = alphabet.empty() ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
  return s;
}

TEST(ModsFuzz, LayerListsAndHeadersOfAnyShape) {
  TempDir dir;
  std::mt19937_64 rng(0x5EED);
  std::size_t accepted = 0, merged = 0;
  for (int round = 0; round < 300; ++round) {
    write_file(dir.path() / ".mod_layers.tsv", random_bytes(rng, 300, "ab./\\:\t\r\n#.."));
    for (const auto& [mod, paths] : ReadOptionLayers(dir.path().string())) {
      accepted += paths.size();
      for (const std::string& p : paths) {
        EXPECT_EQ(p.find(':'), std::string::npos) << p;
        EXPECT_TRUE(p[0] != '/' && p[0] != '\\') << p;
        std::size_t start = 0;
        for (;;) {
          const std::size_t sep = p.find_first_of("/\\", start);
          const std::string part = p.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
          EXPECT_TRUE(part != "." && part != ".." && (!part.empty() || sep == std::string::npos)) << p;
          if (sep == std::string::npos) break;
          start = sep + 1;
        }
      }
    }
    std::string game = random_bytes(rng, 200);
    if (round % 2 == 0 && game.size() >= 36) {
      std::memcpy(game.data(), "arh1", 4);
      const std::uint32_t table = static_cast<std::uint32_t>(rng() % 64), count = static_cast<std::uint32_t>(rng() % 8);
      std::memcpy(&game[28], &table, 4);
      std::memcpy(&game[32], &count, 4);
    }
    std::string mod = game;
    for (std::size_t i = 0; i < mod.size(); i += 1 + rng() % 16) mod[i] = static_cast<char>(rng());
    write_file(dir.path() / "game.arh", game);
    write_file(dir.path() / "mod.arh", mod);
    std::vector<std::uint8_t> out;
    if (MergeArchiveHeader(dir.file("game.arh"), rng() % 0x400,
                           {{dir.file("mod.arh"), rng() % 0x100, true, "m"}, {dir.file("none"), 0, false, "n"}}, out)) {
      ++merged;
      EXPECT_EQ(out.size(), game.size());
    }
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(merged, 0u);
}

}  // namespace
}  // namespace vexa::services::fs::test
