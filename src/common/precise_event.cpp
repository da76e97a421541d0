#include "common/precise_event.h"

#include <cstdlib>
#include <limits>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "common/cpu_features.h"
#include "common/thread.h"
#include "common/wall_clock.h"

namespace Common {
namespace {

constexpr std::int64_t kCoarseMinimumNs = 1'500'000;
constexpr std::int64_t kCoarseMarginNs = 1'000'000;

bool SpinOnly() {
    static const bool spin = std::getenv("VELM_N2VEL_TIMING_SPIN") != nullptr;
    return spin;
}

std::int64_t Now() {
    return static_cast<std::int64_t>(SteadyClockNs());
}

// TSC ticks for `remaining` ns at K ticks per second, rounded up and capped
// to what one monitor wait takes.
std::uint32_t WaitTicks(std::uint64_t k, std::int64_t remaining) {
    const auto r = static_cast<unsigned __int128>(remaining);
    if (k != 0 && r > (static_cast<unsigned __int128>(0xFFFFFFFFu) * 1'000'000'000u) / k) {
        return 0xFFFFFFFFu;
    }
    const unsigned __int128 ticks = (static_cast<unsigned __int128>(k) * r + 999'999'999u) / 1'000'000'000u;
    return ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ticks);
}

bool TakeSet(std::atomic<std::uint8_t>& set) {
    std::uint8_t expected = 1;
    return set.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("mwaitx"))) bool FineMonitorx(std::atomic<std::uint8_t>& set, std::int64_t deadline,
                                                    std::uint64_t k) {
    for (;;) {
        _mm_monitorx(&set, 0, 0);
        if (set.load(std::memory_order_acquire) & 1) {
            if (TakeSet(set)) {
                return true;
            }
            continue;
        }
        const std::int64_t remaining = deadline - Now();
        if (remaining <= 0) {
            return false;
        }
        const std::uint32_t ticks = WaitTicks(k, remaining);
        if (ticks == 0) {
            return false;
        }
        _mm_mwaitx(2, 0, ticks);
    }
}

__attribute__((target("waitpkg"))) bool FineUmwait(std::atomic<std::uint8_t>& set, std::int64_t deadline,
                                                   std::uint64_t k) {
    for (;;) {
        _umonitor(&set);
        if (set.load(std::memory_order_acquire) & 1) {
            if (TakeSet(set)) {
                return true;
            }
            continue;
        }
        const std::int64_t remaining = deadline - Now();
        if (remaining <= 0) {
            return false;
        }
        const std::uint32_t ticks = WaitTicks(k, remaining);
        if (ticks == 0) {
            return false;
        }
        _umwait(0, FencedRdtsc() + ticks);
    }
}
#endif

} // namespace

PreciseEvent::PreciseEvent() = default;

PreciseEvent::~PreciseEvent() {
    if (wake_event >= 0) {
        close(wake_event);
    }
    if (timer >= 0) {
        close(timer);
    }
}

bool PreciseEvent::SleepCoarse(std::int64_t deadline) {
    if (SpinOnly() || timer_unusable) {
        return false;
    }
    if (deadline - Now() < kCoarseMinimumNs) {
        return false;
    }
    if (timer < 0 || wake_event < 0) {
        if (timer < 0) {
            timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        }
        if (wake_event < 0) {
            wake_event.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), std::memory_order_release);
        }
        if (timer < 0 || wake_event < 0) {
            timer_unusable = true;
            return false;
        }
    }
    bool ran = false;
    for (std::int64_t remaining = deadline - Now(); remaining >= kCoarseMinimumNs; remaining = deadline - Now()) {
        sleeping.exchange(1, std::memory_order_acq_rel);
        if (set.load(std::memory_order_acquire) & 1) {
            sleeping.store(0, std::memory_order_release);
            return ran;
        }
        // Wake 1 ms early, in whole 100-ns steps; the fine stage does the rest.
        const std::int64_t due = (remaining - kCoarseMarginNs) / 100 * 100;
        itimerspec spec{};
        spec.it_value.tv_sec = due / 1'000'000'000;
        spec.it_value.tv_nsec = due % 1'000'000'000;
        if (due <= 0 || timerfd_settime(timer, 0, &spec, nullptr) != 0) {
            sleeping.store(0, std::memory_order_release);
            timer_unusable = true;
            return ran;
        }
        pollfd fds[2] = {{wake_event.load(), POLLIN, 0}, {timer, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0) {
        }
        sleeping.store(0, std::memory_order_release);
        std::uint64_t drained = 0;
        if (fds[0].revents & POLLIN) {
            (void)!read(wake_event, &drained, sizeof drained);
        }
        if (fds[1].revents & POLLIN) {
            (void)!read(timer, &drained, sizeof drained);
        }
        ran = true;
        if (set.load(std::memory_order_acquire) & 1) {
            return true;
        }
    }
    return true;
}

bool PreciseEvent::WaitFor(std::int64_t timeout_ns) {
    const std::int64_t now = Now();
    std::int64_t deadline = now;
    if (timeout_ns >= 1 && __builtin_add_overflow(now, timeout_ns, &deadline)) {
        deadline = std::numeric_limits<std::int64_t>::max();
    }
    const std::uint64_t k = GetHostClock().NsToTsc(1'000'000'000ull);
    SleepCoarse(deadline);
#if defined(__x86_64__) || defined(__i386__)
    const CpuCaps& caps = GetCpuCaps();
    if (caps.Has(CpuFeature::MONITORX)) {
        return FineMonitorx(set, deadline, k);
    }
    if (caps.Has(CpuFeature::WAITPKG)) {
        return FineUmwait(set, deadline, k);
    }
#else
    (void)k;
#endif
    while (!(set.load(std::memory_order_acquire) & 1) && Now() < deadline) {
        SleepOneTick();
    }
    return TakeSet(set);
}

void PreciseEvent::Wake() {
    const int fd = wake_event.load(std::memory_order_acquire);
    if (fd >= 0) {
        const std::uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
    }
}

void PreciseEvent::Set() {
    {
        std::lock_guard lock(mutex);
        set.store(1, std::memory_order_release);
    }
    cv.notify_all();
    if (sleeping.load(std::memory_order_acquire)) {
        Wake();
    }
}

void PreciseEvent::Reset() {
    set.store(0, std::memory_order_release);
}

void PreciseEvent::Wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return TakeSet(set); });
}

} // namespace Common
