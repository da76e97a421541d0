#pragma once
// The default title's own patches: frame rate, native render size and memory
// budgets.
// Armed once by the default title's patch set, with the base of its `main`.

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::patches {
// The default title's job dump thread.
void start_job_dump_thread();

// `[zm4] fps` above 0: the vsync-period patch when main+0xf65a44 holds the
// console's period, else the retail build's period replacement with the
// teardown cadence above 60 fps; with their background threads.
void arm_default_fps_patches(std::uint64_t main, std::int64_t fps);

// One pass of each background thread, for the threads and for tests.
struct FrameRateState {
  std::uint64_t main;
  std::int64_t fps, cutscene_fps;
  bool follow;
  std::int64_t current;  // the rate in force
  bool cutscene_flag;    // the last flag seen
};
void frame_rate_pass(FrameRateState& state);
struct IntervalState {
  std::uint64_t pointer_at;  // holds the pointer to the game's interval word
  std::int32_t interval;
};
void interval_pass(const IntervalState& state);
struct PeriodFollowState {
  std::uint64_t period_at;
  std::int64_t fps;
  std::int32_t interval;
  float current;
};
void period_follow_pass(PeriodFollowState& state);
// The teardown cadence on object `object`; `flag` selects the sites that
// may take path A.
void cadence_step(std::uint64_t object, bool flag);

float limiter_period();
float game_step_period();
std::int64_t cadence_rate();
// Which background threads were started.
enum : std::uint32_t { kFrameRateThread = 1, kIntervalThread = 2, kPeriodFollowThread = 4 };
std::uint32_t default_fps_threads();

// The render-target rebuild hook (always), the display class from
// `[zm4] res_class` and the mode 1 or 2 hooks from `[zm4] native_res`.
void arm_native_resolution_patches(std::uint64_t main);

// True in mode 0 when `[upscale] render_quality` names a preset with a render
// scale or `[upscale] lock_render_size` is on; decided once.
bool render_size_locked();
// The floor below which a render size of at most 1920x1080 is raised:
// ZM4_RENDER_SIZE_PIN ("WxH", both non-zero), else 1280x720 when the render
// size is locked, else none.
struct RenderSizeFloor {
  std::uint32_t width = 0, height = 0;
  bool set() const { return width != 0 && height != 0; }
};
RenderSizeFloor render_size_floor();
// The render-size hook (after the rebuild hook) when ZM4_RENDER_SIZE_PROBE,
// ZM4_RENDER_SIZE_WATCH or ZM4_RENDER_SIZE_WRITE_PIN is set or the render size
// is locked: a second floor, the write watch, ZM4_TAA_SHARP and the settings
// and render-size logs.
void arm_render_size_hook(std::uint64_t main);

// ZM4_BUMP_MENU_RESOURCE above 0: the menu resource budget (mid hook).
void arm_menu_resource_budget(std::uint64_t main);
// The first memory-manager create hook (always), ZM4_NS1_BUMP, and the arena
// hook when ZM4_NS1_ARENA_SCALE is above 1 or ZM4_NS1_ROOT_ARENA is set.
void arm_ns1_memory_patches(std::uint64_t main);
// The second create hooks (ZM4_NS2_*) and the quest registration guard.
void arm_ns2_memory_hooks(std::uint64_t main);

// Region sizes never grow beyond this: no guest heap is larger.
inline constexpr std::uint64_t kMaxRegionBytes = 1ull << 40;

struct NamedSize {
  std::string name;
  std::uint64_t bytes = 0;
};
// "name=value,..." with plain numbers (base from the text); items with an
// empty name or a value of 0 are dropped; an item without "=" ends the list.
std::vector<NamedSize> parse_budget_list(const std::string& text);
// "name=number[KMG],..."; items without "=" are skipped; an item whose size
// would pass kMaxRegionBytes is refused with a log line naming `variable`.
std::vector<NamedSize> parse_size_list(const std::string& text, const char* variable);
// The first item named exactly `name`, or 0.
std::uint64_t size_for(const std::vector<NamedSize>& list, const std::string& name);

}  // namespace vexa::patches
