// Bounded random-input driver for the cheat text parser and the machine:
// nothing they are given may crash the host.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "services/cheats/cheats.h"

using namespace vexa::cheats;

TEST(CheatFuzz, RandomTextAndProgramsNeverCrash) {
  std::mt19937_64 rng(0xC4EA7);
  const char alphabet[] = "0123456789abcdefABCDEF[]{}#/ \t\r\n21384";
  const std::vector<std::string> enabled = {"a", "b", "x"};
  std::size_t kept = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const std::size_t len = rng() % 400;
    for (std::size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    if (round % 3 == 0) text = "[a]\n" + text;
    for (const CheatEntry& e : parse_cheat_text(text, "m", enabled, rng() % 2 ? 0 : 0x100000)) {
      ++kept;
      // Guest memory is not set up here: every access is refused.
      run_cheat(e, CheatContext{}, rng());
    }
    CheatEntry random{"m", "x", {}};
    for (std::size_t i = rng() % 64; i > 0; --i) random.words.push_back(static_cast<std::uint32_t>(rng()));
    run_cheat(random, CheatContext{0x10000, 0, 0}, rng());
  }
  EXPECT_GT(kept, 0u);
}
