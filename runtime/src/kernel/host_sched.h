#pragma once
// The host scheduling model: console cores mapped to host processors, guest
// threads placed by their ideal core and core mask, guest priorities mapped
// to host priorities, processor slots that keep several runtime processes
// apart, and the host yield. Also the render thread's placement.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexa::kernel {
class KThread;
}

namespace vexa::sched {

struct CoreModel {
  bool on = false;
  bool soft = false;
  std::int32_t cores = 3;
  std::uint64_t core_masks[16] = {};
  std::uint64_t pool = 0;
  std::int32_t slot = -1;
};

// Computes the model on the first call, then hands out copies.
CoreModel sched_apply();
// Forgets the model and gives up the held slot.
void reset_core_model();
void log_core_model();

void apply_to_thread(kernel::KThread& thread);
std::int32_t host_priority(std::int32_t guest_priority);
std::int32_t current_core();
void yield_now();

// Start of play: timer resolution and the process priority class.
void timer_resolution(bool playing_with_window);

std::vector<std::uint64_t> physical_cores_fastest_first(std::uint64_t mask, bool with_siblings);
// The processors of the physical core holding `processor`.
std::uint64_t physical_core_of(std::uint32_t processor);

// Render thread placement.
void start_render_place();
// The body of the placement thread; `round_sleep_ms` is 2000 in the runtime.
void render_place(std::string mode, bool listing, std::uint32_t round_sleep_ms = 2000);
// The same loop with the wait before each round (given its number, 0-59).
void render_place_rounds(std::string mode, bool listing, const std::function<void(int round)>& wait);

// Where processor-slot lock files live: a per-user folder only this user
// can write, in $XDG_RUNTIME_DIR when that is private, else in $TMPDIR (or
// /tmp) as "vexa-<uid>"; empty when neither can be had.
std::string slot_lock_folder();

}  // namespace vexa::sched
