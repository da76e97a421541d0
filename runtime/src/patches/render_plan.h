#pragma once
// This title's output size and render scale (the render plan), how it is
// written into the running game, and the start-up resolution record.

#include <atomic>
#include <cstdint>
#include <string>

namespace vexa {

// Hooks on guest threads read the size fields without a lock; each is one
// atomic word. The texts belong to the single writer (start-up, then the
// settings watcher).
struct RenderPlan {
  std::atomic<bool> native_output{true};
  std::atomic<std::uint32_t> output_width{2560};
  std::atomic<std::uint32_t> output_height{1440};
  std::atomic<std::uint32_t> input_limit_width{2048};
  std::atomic<std::uint32_t> input_limit_height{1152};
  std::atomic<double> render_scale{0};  // 0: dynamic
  std::atomic<bool> scale_clamped{false};
  std::atomic<bool> is_4k{false};
  std::string resolution_text;
  std::string quality_text;
  std::atomic<bool> output_written{false};
};
RenderPlan& render_plan();

// Guest addresses of this title's main module (based at 0x71_0000_0000).
inline constexpr std::uint64_t kTsrMainBase = 0x71'0000'0000ull;
inline constexpr std::uint64_t kScaleTable = 0x71'05f5'bc00ull;
inline constexpr std::uint64_t kOutputSizeWord = 0x71'05f5'bbe8ull;
inline constexpr std::size_t kLimitSiteCount = 28;
extern const std::uint32_t kLimitSiteOffsets[kLimitSiteCount];

// Factor and display name of a `[upscale] render_quality` text; anything
// unknown is "Console" (dynamic, factor 0).
struct QualityEntry {
  double factor;
  const char* display_name;
};
QualityEntry quality_entry(const std::string& text);

void plan_render_output();
void apply_render_plan();
// Thread body: follows the settings window's changes; never returns.
void watch_display_settings();
// One pass of the watcher, without its sleep.
void watch_display_settings_pass();

// VELM_RI2_RESCALE_OUTPUT and VEXA_RENDER_STATUS as published.
bool rescale_output();
std::string render_status();

struct StartupResolution {
  std::int64_t mode = 0;
  std::int64_t resolution_class = 0;
  std::uint32_t width = 2560;
  std::uint32_t height = 1440;
};
void read_startup_resolution();
// read_startup_resolution through the process-wide once-guard; answers the
// record.
const StartupResolution& read_startup_resolution_once();
const StartupResolution& startup_resolution();

}  // namespace vexa

namespace vexa {
// Writes bytes into guest code or data that may be read-only: each page is
// made read-write for the write and given its previous protection back.
// Nothing is written when the range is not readable guest memory or cannot
// be made writable (false then).
bool write_guest_protected(std::uint64_t address, const void* data, std::size_t size);
}  // namespace vexa
