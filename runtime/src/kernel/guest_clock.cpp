// The guest system counter and the guest clock.

#include "kernel/guest_clock.h"

#include <atomic>
#include <ctime>

#include "test/test_clock.h"
#include "title/game_profile.h"

namespace vexa::clock {
namespace {

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::atomic<std::uint64_t (*)()> g_host_read{nullptr};
std::atomic<std::uint64_t> g_host_frequency_override{0};

}  // namespace

std::uint64_t scale_ticks(std::uint64_t q, std::uint64_t p, std::uint64_t f) {
  return f * (q / p) + f * (q % p) / p;
}

std::uint64_t host_counter() {
  if (auto read = g_host_read.load(std::memory_order_acquire)) return read();
  return monotonic_ns();
}

std::uint64_t host_frequency() {
  static const std::uint64_t frequency = [] {
    const std::uint64_t f = g_host_frequency_override.load();
    return f != 0 ? f : 1'000'000'000ull;
  }();
  return frequency;
}

std::uint64_t host_ns() { return monotonic_ns(); }

std::uint64_t counter_frequency() {
  static const std::uint64_t frequency = [] {
    const GameProfile* profile = active_profile();
    return profile && profile->console_model == 1 ? kCounterFrequencyModel1 : kCounterFrequency;
  }();
  return frequency;
}

std::uint64_t counter_ticks() {
  std::uint64_t ticks = 0;
  if (tt::deterministic_tick(&ticks)) return ticks;
  return scale_ticks(host_counter(), host_frequency(), counter_frequency());
}

std::int64_t guest_ns() {
  const std::uint64_t t = counter_ticks();
  const std::uint64_t f = counter_frequency();
  return static_cast<std::int64_t>((t / f) * 1'000'000'000ull + (t % f) * 1'000'000'000ull / f);
}

namespace testing {
void set_host_counter(std::uint64_t (*read)(), std::uint64_t frequency) {
  g_host_frequency_override.store(read ? frequency : 0);
  g_host_read.store(read, std::memory_order_release);
}
}  // namespace testing

}  // namespace vexa::clock

namespace vexa::perf {
namespace {
std::atomic<std::int32_t> g_pipeline_backlog{0};
}
void set_pipeline_backlog(std::int32_t value) { g_pipeline_backlog.store(value < 0 ? 0 : value); }
std::int32_t pipeline_backlog() { return g_pipeline_backlog.load(); }
}  // namespace vexa::perf
