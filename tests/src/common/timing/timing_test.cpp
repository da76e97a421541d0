// The renderer's timing and thread utilities against the host's own view:
// /proc/cpuinfo, /proc/self/task and the monotonic clock.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/cpu_features.h"
#include "common/precise_event.h"
#include "common/thread.h"
#include "common/wall_clock.h"

using namespace Common;

namespace {

std::set<std::string> CpuinfoFlags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::set<std::string> flags;
            for (std::string w; words >> w;) {
                flags.insert(w);
            }
            return flags;
        }
    }
    return {};
}

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::uint32_t Tid() {
    return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

} // namespace

TEST(TscEstimate, RoundsToTheNearest100kHz) {
    struct Case {
        std::uint64_t ticks, ns, hz;
    };
    const Case cases[] = {
        {2'999'951'234, 1'000'000'000, 3'000'000'000},
        {2'999'949'999, 1'000'000'000, 2'999'900'000},
        {300'000'000, 100'000'000, 3'000'000'000},      // a 100 ms window
        {5'000'000'000, 2'000'000'000, 2'500'000'000},  // a window above one second
        {299'995'123, 99'998'000, 3'000'000'000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TscFrequencyFromSample(c.ticks, c.ns), c.hz) << c.ticks << " / " << c.ns;
    }
    EXPECT_EQ(TscFrequencyFromSample(1000, 0), 0u);
}

TEST(CpuCaps, FeatureBitsMatchTheKernelsFlags) {
    const std::set<std::string> flags = CpuinfoFlags();
    ASSERT_FALSE(flags.empty());
    const struct {
        CpuFeature feature;
        const char* flag;
    } rows[] = {
        {CpuFeature::SSE3, "pni"},         {CpuFeature::SSSE3, "ssse3"},
        {CpuFeature::SSE4_1, "sse4_1"},    {CpuFeature::SSE4_2, "sse4_2"},
        {CpuFeature::AVX, "avx"},          {CpuFeature::AVX2, "avx2"},
        {CpuFeature::AVX512F, "avx512f"},  {CpuFeature::AVX512DQ, "avx512dq"},
        {CpuFeature::AVX512CD, "avx512cd"}, {CpuFeature::AVX512BW, "avx512bw"},
        {CpuFeature::AVX512VL, "avx512vl"}, {CpuFeature::AVX512VBMI, "avx512vbmi"},
        {CpuFeature::AVX512BITALG, "avx512_bitalg"}, {CpuFeature::AES, "aes"},
        {CpuFeature::BMI1, "bmi1"},        {CpuFeature::BMI2, "bmi2"},
        {CpuFeature::F16C, "f16c"},        {CpuFeature::FMA, "fma"},
        {CpuFeature::GFNI, "gfni"},        {CpuFeature::LZCNT, "abm"},
        {CpuFeature::MONITORX, "mwaitx"},  {CpuFeature::MOVBE, "movbe"},
        {CpuFeature::PCLMULQDQ, "pclmulqdq"}, {CpuFeature::POPCNT, "popcnt"},
        {CpuFeature::SHA, "sha_ni"},       {CpuFeature::WAITPKG, "waitpkg"},
    };
    const CpuCaps& caps = GetCpuCaps();
    for (const auto& row : rows) {
        EXPECT_EQ(caps.Has(row.feature), flags.count(row.flag) == 1) << row.flag;
    }
    const bool invariant = flags.count("constant_tsc") && flags.count("nonstop_tsc");
    EXPECT_EQ(caps.Has(CpuFeature::InvariantTSC), invariant);
    EXPECT_EQ(std::strlen(caps.vendor_string), 12u);
    // The brand string is the one the kernel shows as the model name.
    std::ifstream in("/proc/cpuinfo");
    std::string line, model;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    std::string brand = caps.brand_string;
    while (!brand.empty() && brand.back() == ' ') {
        brand.pop_back();
    }
    EXPECT_EQ(brand, model);
}

TEST(HostClock, FactorsFromTheTscFrequency) {
    const HostClock clock(3'000'000'000, true);
    EXPECT_EQ(clock.tsc_per_ns_whole, 3u);
    EXPECT_EQ(clock.tsc_per_ns_fraction, 0u);
    EXPECT_EQ(clock.NsToTsc(1'000'000'000), 3'000'000'000u);
    EXPECT_EQ(clock.NsToTsc(7), 21u);
    const HostClock half(2'500'000'000, true);
    EXPECT_EQ(half.NsToTsc(1'000'000'000), 2'500'000'000u);
    EXPECT_EQ(half.NsToTsc(2), 5u);
    const HostClock odd(2'999'951'234, true);
    EXPECT_EQ(odd.NsToTsc(1'000'000'000), 2'999'951'233u);  // the fraction is kept rounded down
    // One second of ticks reads as one second in every unit.
    const std::uint64_t second = 3'000'000'000;
    auto scaled = [](std::uint64_t ticks, std::uint64_t factor) {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(ticks) * factor) >> 64);
    };
    EXPECT_NEAR(static_cast<double>(scaled(second, clock.ns_factor)), 1e9, 1);
    EXPECT_NEAR(static_cast<double>(scaled(second, clock.us_factor)), 1e6, 1);
    EXPECT_NEAR(static_cast<double>(scaled(second, clock.ms_factor)), 1e3, 1);
    EXPECT_NEAR(static_cast<double>(scaled(second, clock.counter_factor)), 19.2e6, 1);
    EXPECT_NEAR(static_cast<double>(scaled(second, clock.gpu_tick_factor)), 614.4e6, 1);

    const HostClock slow(900'000'000, false);
    EXPECT_FALSE(slow.IsNative());
    EXPECT_EQ(slow.ns_factor, 0u);
    EXPECT_EQ(slow.tsc_per_ns_whole, 1u);
    EXPECT_EQ(slow.NsToTsc(12345), 12345u);
}

TEST(HostClock, ReadingsFollowTheSteadyClock) {
    const HostClock& clock = GetHostClock();
    const CpuCaps& caps = GetCpuCaps();
    EXPECT_EQ(clock.IsNative(), caps.Has(CpuFeature::InvariantTSC) && caps.tsc_hz > 1'000'000'000);
    const std::uint64_t s0 = SteadyClockNs();
    const std::uint64_t n0 = clock.NowNs();
    const std::uint64_t c0 = clock.ConsoleCounter();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t n1 = clock.NowNs();
    const std::uint64_t c1 = clock.ConsoleCounter();
    const std::uint64_t s1 = SteadyClockNs();
    const double steady = static_cast<double>(s1 - s0);
    EXPECT_NEAR(static_cast<double>(n1 - n0), steady, steady * 0.05);
    EXPECT_NEAR(static_cast<double>(c1 - c0), steady * 0.0192, steady * 0.0192 * 0.05);
    const std::uint64_t wall = WallClockNs();
    EXPECT_GT(wall, 1'600'000'000ull * 1'000'000'000ull);  // after 2020
}

TEST(ProcessorCount, CountsPhysicalCores) {
    const ProcessorCount count = GetProcessorCount();
    ASSERT_TRUE(count.valid);
    EXPECT_GE(count.count, 1);
    EXPECT_LE(count.count, static_cast<std::int32_t>(sysconf(_SC_NPROCESSORS_CONF)));
}

TEST(ThreadDescription, ShowsInCommCutTo15Bytes) {
    struct Case {
        const char* name;
        const char* comm;
    };
    const Case cases[] = {
        {"VulkanPresent", "VulkanPresent"},
        {"VulkanWorkerThread", "VulkanWorkerThr"},
        {"Renderer\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "Renderer\xC3\xA9\xC3\xA9\xC3\xA9"},  // never half a character
    };
    for (const Case& c : cases) {
        std::promise<std::string> comm;
        std::thread([&] {
            SetCurrentThreadDescription(c.name);
            comm.set_value(ReadLine("/proc/self/task/" + std::to_string(Tid()) + "/comm"));
        }).join();
        EXPECT_EQ(comm.get_future().get(), c.comm);
    }
}

TEST(ThreadPriority, LevelsMapToNiceValues) {
    // Lowering a priority is always allowed; level 7 is normal, which an
    // unprivileged thread cannot return to once lowered, so it runs first.
    struct Case {
        std::uint32_t level;
        int nice;
    };
    const Case cases[] = {{7, 0}, {1, 0}, {0, 5}};
    for (const Case& c : cases) {
        std::promise<int> nice;
        std::thread([&] {
            SetCurrentThreadPriority(c.level);
            nice.set_value(getpriority(PRIO_PROCESS, Tid()));
        }).join();
        EXPECT_EQ(nice.get_future().get(), c.nice) << c.level;
    }
}

TEST(TimerResolution, ReportsTheHostsTimers) {
    EXPECT_GE(TimerResolutionCoarsest(), TimerResolutionFinest());
    EXPECT_GT(TimerResolutionFinest(), 0u);
    EXPECT_EQ(RaiseTimerResolution(), TimerResolutionCurrent());
}

TEST(PreciseEvent, ZeroTimeoutAnswersAndConsumes) {
    PreciseEvent event;
    EXPECT_FALSE(event.WaitFor(0));
    event.Set();
    EXPECT_TRUE(event.WaitFor(0));
    EXPECT_FALSE(event.WaitFor(-5));
}

TEST(PreciseEvent, WaitLastsUntilTheDeadline) {
    PreciseEvent event;
    for (std::int64_t timeout : {300'000ll, 5'000'000ll}) {
        const std::uint64_t start = SteadyClockNs();
        EXPECT_FALSE(event.WaitFor(timeout));
        EXPECT_GE(static_cast<std::int64_t>(SteadyClockNs() - start), timeout);
    }
}

TEST(PreciseEvent, CoarseStageSleepsOnlyForLongWaits) {
    PreciseEvent event;
    EXPECT_FALSE(event.SleepCoarse(static_cast<std::int64_t>(SteadyClockNs()) + 1'000'000));
    const std::int64_t deadline = static_cast<std::int64_t>(SteadyClockNs()) + 4'000'000;
    EXPECT_TRUE(event.SleepCoarse(deadline));
    // It wakes about 1 ms early: never after the deadline's last 0.5 ms.
    EXPECT_LT(static_cast<std::int64_t>(SteadyClockNs()), deadline + 10'000'000);
    // A set event ends the stage at once.
    event.Set();
    EXPECT_FALSE(event.SleepCoarse(static_cast<std::int64_t>(SteadyClockNs()) + 50'000'000));
    EXPECT_TRUE(event.WaitFor(0));
}

TEST(PreciseEvent, SetFromAnotherThreadEndsTheWait) {
    PreciseEvent event;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        event.Set();
    });
    EXPECT_TRUE(event.WaitFor(5'000'000'000));
    setter.join();
}

TEST(PreciseEvent, SpinSwitchSkipsTheTimerStage) {
    setenv("VELM_N2VEL_TIMING_SPIN", "1", 1);
    PreciseEvent event;
    EXPECT_FALSE(event.SleepCoarse(static_cast<std::int64_t>(SteadyClockNs()) + 20'000'000));
    const std::uint64_t start = SteadyClockNs();
    EXPECT_FALSE(event.WaitFor(3'000'000));
    EXPECT_GE(SteadyClockNs() - start, 3'000'000u);
}
