#pragma once
// The frame profiler: timed zones for the trace, per-frame category times and
// the frame clock that the watchdog and the frame-rate patches read.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa::prof {
extern std::atomic<bool> trace_on;
std::uint64_t monotonic_ns();
void record_event(std::uint16_t zone, std::uint64_t start_ns, std::uint64_t end_ns, std::uint32_t value);
std::uint16_t zone_id(const char* name);
// An instant event of the zone, while the trace runs.
void zone_mark(const char* name, std::uint32_t value);
void start_frame_trace();
}  // namespace vexa::prof

namespace vexa::diag {
// Per-frame time categories (supervisor calls, IPC, ...).
bool category_timing_on();
std::uint64_t now_ticks();
void add_category_time(std::uint32_t category, std::uint64_t ticks);

// One presented frame.
void frame_tick();
// The newest n frame intervals in ms, oldest first; the count written.
std::size_t recent_frame_times(double* out, std::size_t n);
// The frame-time section of reports, ending in a line break.
std::string frame_times_report(double window_s);
}  // namespace vexa::diag
