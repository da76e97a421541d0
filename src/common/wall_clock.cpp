#include "common/wall_clock.h"

#include <ctime>

#include "common/cpu_features.h"

namespace Common {
namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kBillion = 1'000'000'000ull;

std::uint64_t Factor(std::uint64_t numerator, std::uint64_t tsc_hz) {
    return static_cast<std::uint64_t>((static_cast<u128>(numerator) << 64) / tsc_hz);
}

std::uint64_t MulHigh(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint64_t>((static_cast<u128>(a) * b) >> 64);
}

HostClock& Storage() {
    static HostClock clock(0, false);
    return clock;
}

} // namespace

HostClock::HostClock(std::uint64_t tsc_hz_, bool native_) : tsc_hz(tsc_hz_), native(native_) {
    if (native && tsc_hz != 0) {
        ns_factor = Factor(kBillion, tsc_hz);
        us_factor = Factor(1'000'000, tsc_hz);
        ms_factor = Factor(1'000, tsc_hz);
        tsc_per_ns_whole = tsc_hz / kBillion;
        tsc_per_ns_fraction = static_cast<std::uint64_t>((static_cast<u128>(tsc_hz % kBillion) << 64) / kBillion);
        counter_factor = Factor(19'200'000, tsc_hz);
        gpu_tick_factor = Factor(614'400'000, tsc_hz);
    } else {
        native = false;
        ns_factor = us_factor = ms_factor = 0;
        tsc_per_ns_whole = 1;
        tsc_per_ns_fraction = 0;
        counter_factor = gpu_tick_factor = 0;
    }
}

std::uint64_t HostClock::NowNs() const {
    return native ? MulHigh(FencedRdtsc(), ns_factor) : SteadyClockNs();
}

std::uint64_t HostClock::NowUs() const {
    return native ? MulHigh(FencedRdtsc(), us_factor) : SteadyClockNs() / 1000;
}

std::uint64_t HostClock::NowMs() const {
    return native ? MulHigh(FencedRdtsc(), ms_factor) : SteadyClockNs() / 1'000'000;
}

std::uint64_t HostClock::NowRaw() const {
    return native ? FencedRdtsc() : SteadyClockNs();
}

std::uint64_t HostClock::ConsoleCounter() const {
    if (native) {
        return MulHigh(FencedRdtsc(), counter_factor);
    }
    return static_cast<std::uint64_t>(static_cast<u128>(SteadyClockNs()) * 12 / 625);
}

std::uint64_t HostClock::GpuTicks() const {
    if (native) {
        return MulHigh(FencedRdtsc(), gpu_tick_factor);
    }
    return static_cast<std::uint64_t>(static_cast<u128>(SteadyClockNs()) * 384 / 625);
}

std::uint64_t HostClock::NsToTsc(std::uint64_t ns) const {
    return MulHigh(ns, tsc_per_ns_fraction) + ns * tsc_per_ns_whole;
}

const HostClock& GetHostClock() {
    DetectCpuCaps();
    return Storage();
}

void SetHostClock(const HostClock& clock) {
    Storage() = clock;
}

std::uint64_t SteadyClockNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * kBillion + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t WallClockNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * kBillion + static_cast<std::uint64_t>(ts.tv_nsec);
}

} // namespace Common
