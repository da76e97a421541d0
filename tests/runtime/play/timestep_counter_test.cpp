// The render-timing counter in guest memory: advanced by the step, wrapped,
// and left alone when its address is not writable guest memory.
#include <gtest/gtest.h>

#include "kernel/address_space.h"
#include "runtime/play/timestep_fixture.h"

using namespace play_test;

namespace {

class TimestepCounterTest : public TimestepTest {
 protected:
  void SetUp() override {
    TimestepTest::SetUp();
    vexa::mem::InitOptions o;
    o.heap_bytes = 0x100000;
    ASSERT_TRUE(vexa::mem::init(o));
    counter_ = vexa::mem::alloc_kernel(16, 16);
    ASSERT_NE(counter_, 0u);
  }
  std::uint64_t counter_ = 0;
};

TEST_F(TimestepCounterTest, CounterWrapsAt3600Frames) {
  sites_.render_timing_counter = counter_ - base_;
  sites_.render_timing_wrap = 3600;
  *reinterpret_cast<std::uint32_t*>(counter_) = 3599;
  install("mode = fixed\nrate = 40\n");  // 1.5 frames of 60 Hz a step
  frame_at(100.0);
  GuestContext ctx{};
  ctx.v[0].f32[2] = 9.0f;
  EXPECT_EQ(enter(kRender, ctx), 1) << "the game's function is replaced";
  EXPECT_EQ(*reinterpret_cast<std::uint32_t*>(counter_), 0u);
  const float seconds = *reinterpret_cast<float*>(counter_ + 4);
  EXPECT_NEAR(seconds, 0.5f / 60, 1e-6);
  EXPECT_EQ(ctx.v[0].f32[0], seconds);
  EXPECT_EQ(ctx.v[0].f32[2], 0.0f) << "v0 holds the seconds alone";
  enter(kRender, ctx);
  EXPECT_NEAR(*reinterpret_cast<float*>(counter_ + 4), 2.0f / 60, 1e-6);
  EXPECT_LE(*reinterpret_cast<std::uint32_t*>(counter_), 2u) << "the whole frames of the accumulator";
  const vexa::TimeStepStats st = vexa::timestep_stats();
  EXPECT_EQ(st.render_calls, 2u);
  EXPECT_NEAR(st.render_seconds_last, 2.0 / 60, 1e-6);

  // Render timings off: the game's own function runs.
  vexa::timestep_uninstall();
  install("mode = fixed\nrate = 40\nfix_render_timings = 0\n");
  frame_at(101.0);
  EXPECT_EQ(enter(kRender, ctx), 0);
}

TEST_F(TimestepCounterTest, CounterOutsideGuestMemoryIsNeverTouched) {
  for (std::uint64_t address : std::initializer_list<std::uint64_t>{0x6000000000, base_ + 0x7f00000000, ~std::uint64_t{0} - 3}) {
    sites_.render_timing_counter = address - base_;
    install("mode = real\n");
    frame_at(100.0);
    GuestContext ctx{};
    EXPECT_EQ(enter(kRender, ctx), 0) << std::hex << address;
    vexa::timestep_uninstall();
  }
  EXPECT_EQ(vexa::timestep_stats().render_calls, 0u);
}

}  // namespace
