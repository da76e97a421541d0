#include "common/thread.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/logging/log.h"

namespace Common {
namespace {

// Linux keeps priorities per thread as nice values.
int NiceForLevel(std::uint32_t level) {
    switch (level) {
    case 0:
        return 5;
    case 2:
        return -5;
    case 3:
        return -10;
    case 4:
        return -20;
    default:
        return 0;
    }
}

std::uint64_t Resolution(clockid_t clock) {
    timespec ts{};
    if (clock_getres(clock, &ts) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::atomic<bool> g_priority_refused{false};
std::atomic<bool> g_resolution_noted{false};

void NoteFixedResolution() {
    if (!g_resolution_noted.exchange(true)) {
        LOG_INFO(Common, "Host timers are already fine-grained: the timer resolution is left as it is");
    }
}

} // namespace

void SetCurrentThreadPriority(std::uint32_t level) {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    if (setpriority(PRIO_PROCESS, tid, NiceForLevel(level)) != 0 && !g_priority_refused.exchange(true)) {
        LOG_WARNING(Common, "The host refused a thread priority change ({}); threads keep their priority",
                    std::strerror(errno));
    }
}

void SetCurrentThreadDescription(const char* name) {
    if (name == nullptr) {
        return;
    }
    std::size_t length = std::strlen(name);
    if (length > 15) {
        length = 15;
        // Back off to the start of a UTF-8 character.
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    char cut[16] = {};
    std::memcpy(cut, name, length);
    pthread_setname_np(pthread_self(), cut);
}

std::uint64_t TimerResolutionCoarsest() {
    return Resolution(CLOCK_MONOTONIC_COARSE);
}

std::uint64_t TimerResolutionFinest() {
    return Resolution(CLOCK_MONOTONIC);
}

std::uint64_t TimerResolutionCurrent() {
    return Resolution(CLOCK_MONOTONIC);
}

std::uint64_t SetTimerResolution(std::uint64_t) {
    NoteFixedResolution();
    return TimerResolutionCurrent();
}

std::uint64_t RaiseTimerResolution() {
    return SetTimerResolution(TimerResolutionFinest());
}

void SleepOneTick() {
    timespec ts{0, 100};
    nanosleep(&ts, nullptr);
}

} // namespace Common
