// csrng in a deterministic run gives the SplitMix64 stream of `[test] seed`.
#include "config/settings.h"
#include "misc_support.h"

namespace vexa::services::test {
namespace {

TEST(CsrngDeterministic, GivesTheSeedsSplitMix64Stream) {
  config::load_text("[test]\ndeterministic=true\nseed=0\n");
  std::vector<std::uint8_t> out(16, 0);
  Call c;
  c.out(out).run(*make_csrng(), 0);
  EXPECT_EQ(c.result, 0u);
  std::uint64_t first = 0, second = 0;
  std::memcpy(&first, out.data(), 8);
  std::memcpy(&second, out.data() + 8, 8);
  // Reference values of SplitMix64 from seed 0.
  EXPECT_EQ(first, 0xE220A8397B1DCDAFull);
  EXPECT_EQ(second, 0x6E789E6AA1B965F4ull);
}

}  // namespace
}  // namespace vexa::services::test
