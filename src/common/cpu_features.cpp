#include "common/cpu_features.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "common/logging/log.h"
#include "common/wall_clock.h"

namespace Common {
namespace {

struct Regs {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Regs Cpuid(std::uint32_t leaf, std::uint32_t subleaf = 0) {
    Regs r;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
}

std::uint64_t Xgetbv0() {
#if defined(__x86_64__) || defined(__i386__)
    std::uint32_t eax = 0, edx = 0;
    asm volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (std::uint64_t{edx} << 32) | eax;
#else
    return 0;
#endif
}

bool Bit(std::uint32_t value, unsigned n) {
    return (value >> n) & 1;
}

void SetFeature(CpuCaps& caps, CpuFeature feature, bool on) {
    if (!on) {
        return;
    }
    const auto n = static_cast<unsigned>(feature);
    caps.features[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
}

CpuCaps& Storage() {
    static CpuCaps caps;
    return caps;
}

std::once_flag g_detect_once;

void Detect(CpuCaps& caps) {
    const Regs leaf0 = Cpuid(0);
    const std::uint32_t max_std = leaf0.eax;
    std::memcpy(caps.vendor_string + 0, &leaf0.ebx, 4);
    std::memcpy(caps.vendor_string + 4, &leaf0.edx, 4);
    std::memcpy(caps.vendor_string + 8, &leaf0.ecx, 4);
    caps.vendor_string[12] = '\0';
    if (std::strlen(caps.vendor_string) == 12) {
        if (std::strcmp(caps.vendor_string, "GenuineIntel") == 0) {
            caps.vendor = CpuVendor::Intel;
        } else if (std::strcmp(caps.vendor_string, "AuthenticAMD") == 0) {
            caps.vendor = CpuVendor::AMD;
        } else if (std::strcmp(caps.vendor_string, "HygonGenuine") == 0) {
            caps.vendor = CpuVendor::Hygon;
        }
    }

    const std::uint32_t max_ext = Cpuid(0x80000000).eax;
    std::memcpy(caps.brand_string, caps.vendor_string, sizeof caps.vendor_string);
    if (max_ext >= 0x80000004) {
        for (std::uint32_t i = 0; i < 3; ++i) {
            const Regs r = Cpuid(0x80000002 + i);
            std::memcpy(caps.brand_string + i * 16 + 0, &r.eax, 4);
            std::memcpy(caps.brand_string + i * 16 + 4, &r.ebx, 4);
            std::memcpy(caps.brand_string + i * 16 + 8, &r.ecx, 4);
            std::memcpy(caps.brand_string + i * 16 + 12, &r.edx, 4);
        }
        caps.brand_string[47] = '\0';
    }

    if (max_std != 0) {
        const Regs l1 = Cpuid(1);
        SetFeature(caps, CpuFeature::SSE3, Bit(l1.ecx, 0));
        SetFeature(caps, CpuFeature::SSSE3, Bit(l1.ecx, 9));
        SetFeature(caps, CpuFeature::SSE4_1, Bit(l1.ecx, 19));
        SetFeature(caps, CpuFeature::SSE4_2, Bit(l1.ecx, 20));
        // AVX needs the OS to save the YMM state too.
        const bool avx = Bit(l1.ecx, 28) && Bit(l1.ecx, 27) && (Xgetbv0() & 0x6) == 0x6;
        SetFeature(caps, CpuFeature::AVX, avx);
        SetFeature(caps, CpuFeature::AES, Bit(l1.ecx, 25));
        SetFeature(caps, CpuFeature::F16C, Bit(l1.ecx, 29));
        SetFeature(caps, CpuFeature::FMA, avx && Bit(l1.ecx, 12));
        SetFeature(caps, CpuFeature::MOVBE, Bit(l1.ecx, 22));
        SetFeature(caps, CpuFeature::PCLMULQDQ, Bit(l1.ecx, 1));
        SetFeature(caps, CpuFeature::POPCNT, Bit(l1.ecx, 23));
        if (max_std > 6) {
            const Regs l7 = Cpuid(7, 0);
            SetFeature(caps, CpuFeature::AVX2, avx && Bit(l7.ebx, 5));
            SetFeature(caps, CpuFeature::AVX512F, avx && Bit(l7.ebx, 16));
            SetFeature(caps, CpuFeature::AVX512DQ, avx && Bit(l7.ebx, 17));
            SetFeature(caps, CpuFeature::AVX512CD, avx && Bit(l7.ebx, 28));
            SetFeature(caps, CpuFeature::AVX512BW, avx && Bit(l7.ebx, 30));
            SetFeature(caps, CpuFeature::AVX512VL, avx && Bit(l7.ebx, 31));
            SetFeature(caps, CpuFeature::AVX512VBMI, avx && Bit(l7.ecx, 1));
            SetFeature(caps, CpuFeature::AVX512BITALG, avx && Bit(l7.ecx, 12));
            SetFeature(caps, CpuFeature::BMI1, Bit(l7.ebx, 3));
            SetFeature(caps, CpuFeature::BMI2, Bit(l7.ebx, 8));
            SetFeature(caps, CpuFeature::GFNI, Bit(l7.ecx, 8));
            SetFeature(caps, CpuFeature::SHA, Bit(l7.ebx, 29));
            SetFeature(caps, CpuFeature::WAITPKG, Bit(l7.ecx, 5));
        }
    }
    if (max_ext >= 0x80000001) {
        const Regs e1 = Cpuid(0x80000001);
        SetFeature(caps, CpuFeature::LZCNT, Bit(e1.ecx, 5));
        SetFeature(caps, CpuFeature::MONITORX, Bit(e1.ecx, 29));
    }
    if (max_ext >= 0x80000007) {
        SetFeature(caps, CpuFeature::InvariantTSC, Bit(Cpuid(0x80000007).edx, 8));
    }

    if (max_std < 0x15) {
        if (caps.tsc_hz == 0 && caps.Has(CpuFeature::InvariantTSC)) {
            caps.tsc_hz = EstimateTscFrequency();
        }
    } else {
        const Regs l15 = Cpuid(0x15);
        caps.tsc_ratio_denominator = l15.eax;
        caps.tsc_ratio_numerator = l15.ebx;
        caps.crystal_hz = l15.ecx;
        if (caps.tsc_ratio_denominator != 0) {
            caps.tsc_hz = std::uint64_t{caps.tsc_ratio_numerator} * caps.crystal_hz / caps.tsc_ratio_denominator;
        } else {
            caps.tsc_hz = EstimateTscFrequency();
        }
        if (max_std > 0x15) {
            const Regs l16 = Cpuid(0x16);
            caps.base_mhz = l16.eax;
            caps.max_mhz = l16.ebx;
            caps.bus_mhz = l16.ecx;
        }
    }
}

// Filled while the library loads, before any other code of it runs.
const bool g_detected_at_load = (DetectCpuCaps(), true);

} // namespace

std::uint64_t FencedRdtsc() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_lfence();
    const std::uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
#else
    return SteadyClockNs();
#endif
}

void DetectCpuCaps() {
    std::call_once(g_detect_once, [] {
        CpuCaps& caps = Storage();
        Detect(caps);
        const bool native = caps.Has(CpuFeature::InvariantTSC) && caps.tsc_hz >= 1'000'000'001ull;
        SetHostClock(HostClock(caps.tsc_hz, native));
    });
}

const CpuCaps& GetCpuCaps() {
    DetectCpuCaps();
    return Storage();
}

std::uint64_t TscFrequencyFromSample(std::uint64_t n, std::uint64_t e) {
    if (e == 0) {
        return 0;
    }
    constexpr std::uint64_t kBillion = 1'000'000'000ull;
    const std::uint64_t f = (n / e) * kBillion + (n % e) * (kBillion / e) + ((n % e) * (kBillion % e)) / e;
    const std::uint64_t g = (f / 100'000) * 100'000;
    return f - g < 50'000 ? g : g + 100'000;
}

std::uint64_t EstimateTscFrequency() {
    FencedRdtsc();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    FencedRdtsc();
    const std::uint64_t w0 = WallClockNs();
    const std::uint64_t t0 = FencedRdtsc();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t w1 = WallClockNs();
    const std::uint64_t t1 = FencedRdtsc();
    return TscFrequencyFromSample(t1 - t0, w1 - w0);
}

ProcessorCount GetProcessorCount() {
    // A physical core is one distinct set of SMT siblings.
    std::set<std::string> cores;
    for (int p = 0;; ++p) {
        const std::string cpu = "/sys/devices/system/cpu/cpu" + std::to_string(p);
        if (!std::filesystem::exists(cpu)) {
            break;
        }
        // An offline processor has no topology: it is skipped.
        std::ifstream in(cpu + "/topology/core_cpus_list");
        if (!in) {
            in.open(cpu + "/topology/thread_siblings_list");
        }
        std::string list;
        if (in && std::getline(in, list)) {
            cores.insert(list);
        }
    }
    if (cores.empty()) {
        LOG_ERROR(Common, "Failed to query core count.");
        return {};
    }
    return {static_cast<std::int32_t>(cores.size()), true};
}

} // namespace Common
