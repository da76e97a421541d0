#pragma once
// TEMPORARY: declarations of the neighbouring areas' entry points that start-up
// and the crash handler call, until the kernel, services, diagnostics, guest,
// loader, media, audio, play and test areas provide them. Removed when the
// real ones land.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plexon/ctx.h"
#include "startup/host_exception.h"

// Kernel: real now.
#include "kernel/guest_spin.h"
#include "kernel/kthread.h"

// Applet and display services
void install_platform_hooks();

// Audio
namespace vexa::audio {
std::string sink_summary();
}

// Media
void install_movie_hooks();
void install_codec_hooks();
void install_movie_decoder();

// Play mode and guest time step
namespace vexa::timestep {
void install();
void log_end_of_run();
}  // namespace vexa::timestep

// Diagnostics
std::uint64_t load_host_symbols(const char* map_path);
std::uint64_t guest_name_count();
std::string host_symbol_map_path();
void arm_trace_sites();

struct MemoryMonitorOptions {
  std::uint64_t limit_bytes = 0;  // 0: [memory] limit_gb
  int poll_ms = 0;                // 0: [memory] poll_ms
  void (*callback)(const char* report, void* user) = nullptr;
  void* user = nullptr;
};
void start_memory_monitor(const MemoryMonitorOptions& options);
void stop_memory_monitor();
void start_sampling_profiler();
void stop_sampling_profiler();
std::size_t walk_host_stack(const vexa::diag::ThreadContext* context, std::uint64_t* frames, std::size_t max_frames);

namespace vexa::diag {
struct WatchdogOptions {
  double threshold_s = 0;  // 0: [diag] watchdog_seconds, negative: off
  const char* report_path = nullptr;
  void (*callback)(const char* text, void* user) = nullptr;
  void* user = nullptr;
  int poll_ms = 0;
};
void watchdog_start(const WatchdogOptions& options);
void watchdog_stop();
void start_hitch_log();
void stop_hitch_log();
void start_soak_sampler();
void stop_soak_sampler();
std::string describe_host_address(std::uint64_t address);
std::string describe_guest_function(std::uint64_t guest_address);
std::string frame_times_report(double window_s);
std::string collect_report_sections();
}  // namespace vexa::diag

namespace vexa::prof {
void start_frame_trace();
}

// Test automation
void test_harness_init();
namespace vexa::tt {
void finish_at_exit();
}



// ---------------------------------------------------------------------------
// TEMPORARY: what the runtime entry calls of input, the window and Vulkan
// device, play mode, the Kestrin renderer, the NVN back end and the start-up
// Parts not built yet (resolution parse, shader preparation, per-title
// patches, ldr:ro). Final names and
// signatures; the least behaviour: headless start-up runs through them for
// real, a window cannot be opened and the Kestrin renderer is absent.

#include <atomic>
#include <memory>
#include <mutex>

#include "startup/game_profile.h"
#include "startup/launch_environment.h"
#include "startup/title_selection.h"
#include "startup/title_standins.h"

// Play controls (controls.ini).
void load_controls();

namespace vexa::platform {
struct InitOptions {
  std::uint8_t gamepads = 1;
};
bool init(const InitOptions& options);
struct WindowRequest {
  const char* title = nullptr;  // null: "vexa"
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint8_t resizable = 1;
  std::uint8_t hidden = 0;
};
bool create_window(const WindowRequest& request);
void* native_window();
void client_size(std::int32_t* width, std::int32_t* height);
// The primary screen's size (0, 0 when it cannot be told).
void desktop_size(std::int32_t* width, std::int32_t* height);
void set_fullscreen(int mode, int width, int height, int refresh_hz);
bool quit_requested();  // defined in prepare_standins.cpp
void shutdown();
// A modal error box with no owner window.
void message_box(const char* caption, const char* text);
}  // namespace vexa::platform

namespace vexa::gfx {
struct DeviceOptions {
  const char* application_name = "vexa";
  std::int32_t validation = -1;
  const char* preferred_device = "";
  std::int32_t headless = -1;
};
class Device {
 public:
  static std::unique_ptr<Device> create(const DeviceOptions& options, std::string* error);
  bool headless = false;
};
struct RendererOptions {
  std::uint8_t present_mode = 0;
  std::int32_t frames_in_flight = 3;
  std::int32_t width = 1280;
  std::int32_t height = 720;
};
class Renderer {
 public:
  static std::unique_ptr<Renderer> create(Device& device, const RendererOptions& options, std::string* error);
};
}  // namespace vexa::gfx

namespace vexa::play {
struct DisplaySettings {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string window_mode = "windowed";
  bool vsync = true;
  double frame_limit = 60;
  std::uint8_t keep_aspect = 1;
  std::uint8_t present_mode = 0;
};
DisplaySettings display_settings();
struct PlayState;
PlayState* state();
struct StartOptions {
  gfx::Device* device = nullptr;
  gfx::Renderer* renderer = nullptr;
  std::uint8_t window = 0;
  std::uint8_t overlay = 0;
  std::uint8_t overlay_without_device = 0;
};
bool start(const StartOptions& options);
void* overlay_target();
}  // namespace vexa::play

namespace vexa::kestrin {
struct StartConfig {
  void* window = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint64_t title_id = 0;
  std::uint64_t sdk_base = 0;
  std::uint64_t sdk_span = 0;
  std::string error;
};
bool available();
bool start(StartConfig& config, std::string* error);
void stop();
void set_overlay(void* overlay);
}  // namespace vexa::kestrin

namespace vexa::nvn {
void shell_install();
namespace be {
struct InstallOptions {
  gfx::Device* device = nullptr;
  gfx::Renderer* renderer = nullptr;
  play::PlayState* play = nullptr;
  std::uint8_t keep_aspect = 1;
  std::uint8_t register_entry_points = 1;
};
bool install(const InstallOptions& options);
void uninstall();
}  // namespace be
}  // namespace vexa::nvn

namespace vexa::hid {
class InputSource {
 public:
  virtual ~InputSource() = default;
};
// Host keyboard, mouse and gamepads, plus the manual part the route thread
// writes.
class LiveInput : public InputSource {
 public:
  struct Stick {
    std::int32_t x = 0, y = 0;
  };
  std::mutex mutex;
  std::uint64_t held_buttons = 0;
  Stick left, right;
};
void set_input_source(std::shared_ptr<InputSource> source);
struct ScriptRequest {
  std::shared_ptr<LiveInput> source;
  std::string script;
};
// Thread body; frees its request.
void scripted_input_thread(ScriptRequest* request);
}  // namespace vexa::hid

// ldr:ro pre-mapped NRO modules.
namespace vexa::services {
void ro_register_premapped(const std::uint8_t build_id[32], std::uint64_t base, std::uint64_t span,
                           std::uint32_t data_size, std::uint32_t bss_size);
}
