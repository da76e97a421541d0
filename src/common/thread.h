#pragma once
// Per-thread helpers of the renderer: description (the host thread name),
// priority levels, and the host timer-resolution calls.

#include <cstdint>

namespace Common {

// 0 below normal, 1 normal, 2 above normal, 3 highest, 4 time critical;
// anything else normal. Best effort: a refused raise leaves the priority.
void SetCurrentThreadPriority(std::uint32_t level);
// The host keeps at most 15 bytes of a thread name; longer names are cut
// there, never inside a UTF-8 character.
void SetCurrentThreadDescription(const char* name);

// Host timer resolution in nanoseconds.
std::uint64_t TimerResolutionCoarsest();
std::uint64_t TimerResolutionFinest();
std::uint64_t TimerResolutionCurrent();
// Asks for a resolution; answers the one in force afterwards.
std::uint64_t SetTimerResolution(std::uint64_t ns);
std::uint64_t RaiseTimerResolution();
// Sleeps the shortest time the host offers (100 ns asked).
void SleepOneTick();

} // namespace Common
