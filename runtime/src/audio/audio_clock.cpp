#include "audio/audio_clock.h"

#include <atomic>
#include <ctime>

namespace vexa::audio {
namespace {

std::atomic<std::int64_t (*)()> g_clock{nullptr};

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::int64_t steady_ns() {
  auto* clock = g_clock.load(std::memory_order_acquire);
  return clock ? clock() : monotonic_ns();
}

void set_steady_clock(std::int64_t (*clock)()) { g_clock.store(clock, std::memory_order_release); }

}  // namespace vexa::audio
