#pragma once
// An event whose timed wait sleeps on a high-resolution timer until about
// 1 ms before its deadline and then waits on the processor's monitor
// instructions (or 100-ns sleeps), so that frame pacing stays exact without
// burning a core.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Common {

class PreciseEvent {
public:
    PreciseEvent();
    ~PreciseEvent();
    PreciseEvent(const PreciseEvent&) = delete;
    PreciseEvent& operator=(const PreciseEvent&) = delete;

    // True when the event was set; the wait consumes it.
    bool WaitFor(std::int64_t timeout_ns);
    // The timer stage of WaitFor; true when it ran.
    bool SleepCoarse(std::int64_t deadline_ns);
    // Ends a timer-stage sleep early.
    void Wake();

    void Set();
    void Reset();
    void Wait();

private:
    std::atomic<std::uint8_t> set{0};
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<std::uint8_t> sleeping{0};
    std::atomic<int> wake_event{-1};
    int timer = -1;
    bool timer_unusable = false;
};

} // namespace Common
