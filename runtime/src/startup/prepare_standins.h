#pragma once
// TEMPORARY: what the start-up shader preparation calls of the NVN back end,
// the window layer and diagnostics, until those land. Final names and
// signatures; the back end's preparation answers "the graphics back end is
// not running" unless a test scripts it. Delete this pair of files then.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexa::nvn {
struct ShaderPrepareOptions {
  std::string programs;  // empty: the back end's default list
  bool use_state = true;
  bool force = false;
  std::uint32_t workers = 0;  // 0: the back end chooses
  // (done, total) → false asks the back end to stop.
  std::function<bool(std::uint64_t, std::uint64_t)> progress;
};
struct ShaderPrepareResult {
  std::uint64_t programs = 0;
  std::uint64_t prepared = 0;
  std::uint64_t missing = 0;
  std::uint64_t failed = 0;
  std::uint64_t parts = 0;
  std::uint64_t reserved = 0;
  double seconds = 0;
  bool cancelled = false;
  bool up_to_date = false;
  std::string error;
};
// True when the preparation ran (result filled); false with result.error.
bool prepare_shaders(const ShaderPrepareOptions& options, ShaderPrepareResult& result);
}  // namespace vexa::nvn

namespace vexa::platform {
// Handles pending window events; a close request makes quit_requested true.
void pump_events(bool wait);
void set_window_title(const char* title);
}  // namespace vexa::platform

namespace vexa::diag {
// Progress for the freeze watchdog.
void frame_tick();
}  // namespace vexa::diag

// Controls of the stand-ins above, for tests until the real owners exist.
namespace vexa::standin {
using PrepareScript = std::function<bool(const nvn::ShaderPrepareOptions&, nvn::ShaderPrepareResult&)>;
// Null: back to "the graphics back end is not running".
void set_prepare_script(PrepareScript script);
// The next pump_events sees the window closed.
void close_window();
// Every title set so far, in order.
std::vector<std::string> window_titles();
std::uint64_t frame_ticks();
}  // namespace vexa::standin
