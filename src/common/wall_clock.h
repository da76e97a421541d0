#pragma once
// The renderer's clocks: a TSC clock that turns readings into time units with
// one 128-bit multiplication, and steady and wall clocks in nanoseconds.

#include <cstdint>

namespace Common {

class HostClock {
public:
    HostClock(std::uint64_t tsc_hz_, bool native_);

    std::uint64_t NowNs() const;
    std::uint64_t NowUs() const;
    std::uint64_t NowMs() const;
    // The raw TSC value when native, else nanoseconds.
    std::uint64_t NowRaw() const;
    // Ticks of a 19.2 MHz counter.
    std::uint64_t ConsoleCounter() const;
    // Ticks of a 614.4 MHz counter.
    std::uint64_t GpuTicks() const;
    bool IsNative() const {
        return native;
    }
    std::uint64_t NsToTsc(std::uint64_t ns) const;

    std::uint64_t tsc_hz;
    std::uint64_t ns_factor;
    std::uint64_t us_factor;
    std::uint64_t ms_factor;
    std::uint64_t tsc_per_ns_whole;
    std::uint64_t tsc_per_ns_fraction;
    std::uint64_t counter_factor;
    std::uint64_t gpu_tick_factor;
    bool native;
};

// The process-wide clock, made from the detected TSC frequency.
const HostClock& GetHostClock();
void SetHostClock(const HostClock& clock);

// Monotonic nanoseconds.
std::uint64_t SteadyClockNs();
// Nanoseconds since 1970-01-01 UTC.
std::uint64_t WallClockNs();

} // namespace Common
