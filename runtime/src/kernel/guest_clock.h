#pragma once
// The guest system counter (a fixed frequency derived from the host's
// monotonic counter), the guest clock in nanoseconds, and the sleeps behind
// the guest's sleep supervisor call.

#include <cstdint>

namespace vexa::clock {

inline constexpr std::uint64_t kCounterFrequency = 19'200'000;
inline constexpr std::uint64_t kCounterFrequencyModel1 = 31'250'000;

// 31,250,000 when the active game profile's console-model byte is 1, else
// 19,200,000; computed on the first call and fixed afterwards.
std::uint64_t counter_frequency();
// The guest system counter now (the deterministic test clock when a
// deterministic run is active).
std::uint64_t counter_ticks();
// The guest clock in nanoseconds: counter_ticks on counter_frequency.
std::int64_t guest_ns();

// f * (q div p) + f * (q mod p) div p: host ticks q at p Hz as ticks at f Hz,
// without overflowing for any q.
std::uint64_t scale_ticks(std::uint64_t q, std::uint64_t p, std::uint64_t f);

// The host's monotonic counter and its frequency (read once).
std::uint64_t host_counter();
std::uint64_t host_frequency();
std::uint64_t host_ns();

// The guest's sleep: deterministic test clock first, the wait pump on its
// thread for long sleeps, else sleep_ns.
void precise_sleep(std::int64_t ns);
// Yields for 0 or less, spins up to 200 us, sleeps on an absolute monotonic
// deadline above that.
void sleep_ns(std::int64_t ns);

namespace testing {
// Replaces the host counter (null: the real one again). The frequency is
// read once, so set it before the first counter_ticks.
void set_host_counter(std::uint64_t (*read)(), std::uint64_t frequency);
}  // namespace testing

}  // namespace vexa::clock

namespace vexa::perf {
void set_pipeline_backlog(std::int32_t value);
std::int32_t pipeline_backlog();
}  // namespace vexa::perf
