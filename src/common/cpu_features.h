#pragma once
// Processor capabilities read with CPUID once at load, the time-stamp
// counter's frequency, and the number of physical cores.

#include <cstdint>

namespace Common {

enum class CpuVendor : std::uint8_t { Unknown = 0, Intel = 1, AMD = 2, Hygon = 3 };

// Bit positions in CpuCaps::features: byte * 8 + bit.
enum class CpuFeature : std::uint8_t {
    SSE3 = 0, SSSE3, SSE4_1, SSE4_2, AVX, AVX2, AVX512F, AVX512DQ,
    AVX512CD = 8, AVX512BW, AVX512VL, AVX512VBMI, AVX512BITALG, AES, BMI1, BMI2,
    F16C = 16, FMA, GFNI, InvariantTSC, LZCNT, MONITORX, MOVBE, PCLMULQDQ,
    POPCNT = 24, SHA, WAITPKG,
};

struct CpuCaps {
    CpuVendor vendor = CpuVendor::Unknown;
    char vendor_string[13] = {};
    char brand_string[48] = {};
    std::uint32_t base_mhz = 0;
    std::uint32_t max_mhz = 0;
    std::uint32_t bus_mhz = 0;
    std::uint32_t tsc_ratio_denominator = 0;
    std::uint32_t tsc_ratio_numerator = 0;
    std::uint32_t crystal_hz = 0;
    std::uint64_t tsc_hz = 0;
    std::uint8_t features[4] = {};

    bool Has(CpuFeature feature) const {
        const auto n = static_cast<unsigned>(feature);
        return (features[n / 8] >> (n % 8)) & 1;
    }
};

// The process-wide record, filled before first use.
const CpuCaps& GetCpuCaps();

// Fills the record and the process-wide HostClock; runs once at load.
void DetectCpuCaps();

// Measures the TSC against the wall clock over 100 ms.
std::uint64_t EstimateTscFrequency();

// Ticks counted over elapsed nanoseconds as a frequency, rounded to the
// nearest 100 kHz.
std::uint64_t TscFrequencyFromSample(std::uint64_t ticks, std::uint64_t elapsed_ns);

// A fenced TSC read.
std::uint64_t FencedRdtsc();

struct ProcessorCount {
    std::int32_t count = 0;
    bool valid = false;
};
// Physical cores.
ProcessorCount GetProcessorCount();

} // namespace Common
