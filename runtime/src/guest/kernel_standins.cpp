// TEMPORARY STAND-INS: see kernel_standins.h. All weak.
#include "guest/kernel_standins.h"

#include <time.h>

#include <map>
#include <mutex>
#include <string>

#define VEXA_STANDIN __attribute__((weak))

namespace vexa::standin {
namespace {
std::atomic<std::uint8_t> g_console_model{1};
}  // namespace

VEXA_STANDIN void set_console_model(std::uint8_t model) { g_console_model = model; }

}  // namespace vexa::standin

namespace vexa::clock {

VEXA_STANDIN std::uint64_t counter_frequency() {
  static const std::uint64_t f = standin::g_console_model.load() == 1 ? 31'250'000u : 19'200'000u;
  return f;
}

VEXA_STANDIN std::uint64_t counter_ticks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t q = 1'000'000'000u;
  const std::uint64_t t = static_cast<std::uint64_t>(ts.tv_sec) * q + static_cast<std::uint64_t>(ts.tv_nsec);
  const std::uint64_t f = counter_frequency();
  return f * (t / q) + f * (t % q) / q;
}

}  // namespace vexa::clock

namespace vexa::platform {
VEXA_STANDIN void raise_exception(std::uint32_t) {}
}  // namespace vexa::platform
