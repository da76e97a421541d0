// The published HdrState: readers always get a whole record and never take
// the writers' lock. Also built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "gfx/output_config.h"

namespace gfx = vexa::gfx;

namespace {

gfx::HdrState record_of(std::uint32_t g) {
  gfx::HdrState s;
  const float f = static_cast<float>(g);
  s.scene_hdr = g & 1;
  s.output = static_cast<gfx::OutputKind>(g % 3);
  s.paper_white_nits = f;
  s.peak_nits = f;
  s.peak_ratio = f;
  s.display_hdr_on = g & 1;
  s.display_peak_nits = f;
  s.display_sdr_white_nits = f;
  s.vi_luminance_standard = f;
  s.vi_luminance_extended = f;
  s.game_colour_space = static_cast<std::int32_t>(g);
  s.content_max_cll = f;
  s.content_max_fall = f;
  s.game_display_max_nits = f;
  s.generation = g;
  return s;
}

bool whole(const gfx::HdrState& s) {
  const gfx::HdrState want = record_of(s.generation);
  return s.scene_hdr == want.scene_hdr && s.output == want.output && s.paper_white_nits == want.paper_white_nits &&
         s.peak_nits == want.peak_nits && s.peak_ratio == want.peak_ratio &&
         s.display_hdr_on == want.display_hdr_on && s.display_peak_nits == want.display_peak_nits &&
         s.display_sdr_white_nits == want.display_sdr_white_nits &&
         s.vi_luminance_standard == want.vi_luminance_standard &&
         s.vi_luminance_extended == want.vi_luminance_extended && s.game_colour_space == want.game_colour_space &&
         s.content_max_cll == want.content_max_cll && s.content_max_fall == want.content_max_fall &&
         s.game_display_max_nits == want.game_display_max_nits;
}

TEST(HdrState, StartValues) {
  const gfx::HdrState s = gfx::read_hdr_state();
  EXPECT_FALSE(s.scene_hdr);
  EXPECT_EQ(s.output, gfx::OutputKind::sdr8);
  EXPECT_EQ(s.paper_white_nits, 203);
  EXPECT_EQ(s.peak_nits, 1000);
  EXPECT_EQ(s.display_sdr_white_nits, 80);
  EXPECT_EQ(s.game_colour_space, -1);
  EXPECT_EQ(s.generation, 0u);
}

TEST(HdrState, ReadersNeverSeeAMixedRecord) {
  constexpr std::uint32_t kGenerations = 20000;
  gfx::publish_hdr_state(record_of(0));
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> torn{0}, reads{0}, backwards{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      std::uint32_t last = 0;
      while (!done.load()) {
        const gfx::HdrState s = gfx::read_hdr_state();
        if (!whole(s)) torn.fetch_add(1);
        if (s.generation < last) backwards.fetch_add(1);
        last = s.generation;
        reads.fetch_add(1);
      }
    });
  std::thread writer([&] {
    for (std::uint32_t g = 1; g <= kGenerations; ++g) {
      if (g % 2)
        gfx::publish_hdr_state(record_of(g));
      else
        gfx::update_hdr_state([g](gfx::HdrState& s) { s = record_of(g); });
    }
  });
  writer.join();
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(backwards.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(gfx::read_hdr_state().generation, kGenerations);
}

TEST(HdrState, ReadersDoNotTakeTheWritersLock) {
  gfx::publish_hdr_state(record_of(7));
  std::lock_guard lock(gfx::output_config_mutex());
  auto reader = std::async(std::launch::async, [] { return gfx::read_hdr_state().generation; });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 7u);
}

}  // namespace
