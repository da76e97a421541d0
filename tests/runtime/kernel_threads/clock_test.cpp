// The guest system counter and the guest's sleep.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "runtime/support/console_model.h"
#include "config/settings.h"
#include "kernel/guest_clock.h"
#include "kernel/ksync.h"

namespace vexa::clock {
namespace {

std::atomic<std::uint64_t> g_fake_counter{0};
std::uint64_t fake_counter() { return g_fake_counter.load(); }

TEST(GuestClock, CounterFrequencyFollowsTheConsoleModel) {
  EXPECT_EQ(counter_frequency(), 19'200'000u);  // no active profile
}

TEST(GuestClock, CounterFrequencyOfTheNewerConsoleIsFixedOnFirstUse) {
  vexa::testing::set_console_model(1);
  EXPECT_EQ(counter_frequency(), 31'250'000u);
  vexa::testing::set_console_model(0);
  EXPECT_EQ(counter_frequency(), 31'250'000u);
}

TEST(GuestClock, HostTicksConvertWithoutOverflow) {
  testing::set_host_counter(fake_counter, 10'000'000);
  g_fake_counter = 10'000'000;
  EXPECT_EQ(counter_ticks(), 19'200'000u);

  for (std::uint64_t q : {std::uint64_t{0}, std::uint64_t{9'999'999}, (std::uint64_t{1} << 63) + 12'345,
                          (std::uint64_t{1} << 63) - 1, (std::uint64_t{1} << 62) + 7}) {
    g_fake_counter = q;
    const auto expected = static_cast<std::uint64_t>(static_cast<unsigned __int128>(q) * 19'200'000u / 10'000'000u);
    EXPECT_EQ(counter_ticks(), expected) << q;
  }
  // 2^64 - 1 host ticks at 1 GHz, to the newer console's frequency.
  EXPECT_EQ(scale_ticks(~std::uint64_t{0}, 1'000'000'000, 31'250'000),
            static_cast<std::uint64_t>(static_cast<unsigned __int128>(~std::uint64_t{0}) * 31'250'000u / 1'000'000'000u));

  g_fake_counter = 30'000'000;  // 3 s of the 10 MHz host counter
  EXPECT_EQ(guest_ns(), 3'000'000'000);
  testing::set_host_counter(nullptr, 0);
}

TEST(GuestClock, DeterministicRunsHandOutTheirOwnTicks) {
  vexa::config::set("test", "deterministic", "1");
  const std::uint64_t a = counter_ticks();
  const std::uint64_t b = counter_ticks();
  EXPECT_EQ(b, a + 1);
}

TEST(PreciseSleep, PumpThreadPumpsEveryTenMillisecondsThenSleepsTheRest) {
  int pumps = 0;
  kernel::set_wait_pump(static_cast<std::uint32_t>(gettid()), [&] { ++pumps; });
  const auto start = std::chrono::steady_clock::now();
  precise_sleep(35'000'000);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Three 10 ms slices fit in 35 ms; a loaded machine may overshoot a slice
  // and leave room for fewer, never for more.
  EXPECT_GE(pumps, 1);
  EXPECT_LE(pumps, 3);
  EXPECT_GE(elapsed, std::chrono::milliseconds(35));
  kernel::set_wait_pump(0, {});

  pumps = 0;
  precise_sleep(15'000'000);  // another thread's pump is not called
  EXPECT_EQ(pumps, 0);
}

TEST(PreciseSleep, ShortSleepsSpinAndLongOnesSleepAtLeastTheirTime) {
  for (std::int64_t ns : {std::int64_t{50'000}, std::int64_t{200'000}, std::int64_t{200'001}, std::int64_t{3'000'000}}) {
    const auto start = std::chrono::steady_clock::now();
    sleep_ns(ns);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::nanoseconds(ns)) << ns;
  }
  const auto start = std::chrono::steady_clock::now();
  precise_sleep(0);
  precise_sleep(-5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace vexa::clock
