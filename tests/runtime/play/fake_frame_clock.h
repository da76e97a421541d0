#pragma once
// A frame clock that only moves when the limiter sleeps or spins, so pacing
// is checked on exact times.
#include <cstdint>
#include <vector>

#include "play/frame_limiter.h"

namespace play_test {

class FakeFrameClock final : public vexa::FrameClock {
 public:
  std::uint64_t t = 1'000'000'000;
  std::uint64_t overshoot_ns = 0;  // added to every timer sleep
  bool timer = true;
  bool timer_fails = false;
  std::vector<std::uint64_t> timer_sleeps;
  std::uint64_t coarse_sleeps = 0;

  std::uint64_t now_ns() override { return t; }
  bool has_timer() override { return timer; }
  bool timer_sleep(std::uint64_t ns) override {
    if (timer_fails) return false;
    timer_sleeps.push_back(ns);
    advance(ns + overshoot_ns);
    return true;
  }
  void sleep_ms(std::uint32_t ms) override {
    ++coarse_sleeps;
    advance(std::uint64_t{ms} * 1'000'000);
  }
  void pause() override { advance(1'000); }
  // Stops at the end of the clock's range instead of wrapping.
  void advance(std::uint64_t ns) { t = t + ns < t ? ~std::uint64_t{0} : t + ns; }
};

}  // namespace play_test
