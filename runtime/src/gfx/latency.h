#pragma once
// The latency controller: NVIDIA Reflex or AMD Anti-Lag 2 on the runtime's
// device where the GPU offers them, the queue of frames the game simulated
// but the renderer has not presented yet, and the process-wide switches that
// decide where the frame limiter waits.

#include <cstdint>
#include <memory>

#include "gfx/vk_ext.h"

namespace vexa::gfx {

class Device;

enum class LatencyBackend : std::uint8_t { none = 0, reflex = 1, anti_lag = 2 };

struct LatencyStats {
  LatencyBackend backend = LatencyBackend::none;
  bool active = false;
  std::uint64_t frames = 0;
  double sleep_ms = 0;
  double input_to_present_ms = 0;
  double input_to_gpu_end_ms = 0;
  double sim_to_present_ms = 0;
  std::uint64_t driver_reports = 0;
};

// The device entry points the back ends call, looked up from the device at
// construction; a process may hand its own table instead.
struct LatencyEntryPoints {
  PFN_SetLatencySleepModeNV set_latency_sleep_mode = nullptr;
  PFN_LatencySleepNV latency_sleep = nullptr;
  PFN_SetLatencyMarkerNV set_latency_marker = nullptr;
  PFN_GetLatencyTimingsNV get_latency_timings = nullptr;
  PFN_AntiLagUpdateAMD anti_lag_update = nullptr;
  PFN_vkCreateSemaphore create_semaphore = nullptr;
  PFN_vkDestroySemaphore destroy_semaphore = nullptr;
  PFN_vkWaitSemaphores wait_semaphores = nullptr;
  PFN_vkDeviceWaitIdle device_wait_idle = nullptr;
};
// Null: look the entry points up from the device.
void set_latency_entry_points(const LatencyEntryPoints* table);
// The clock of the controller and the frame-boundary functions; null:
// qpc_now_ns.
void set_latency_clock(std::uint64_t (*now_ns)());

class LatencyController {
 public:
  explicit LatencyController(Device& device);
  ~LatencyController();
  LatencyController(const LatencyController&) = delete;
  LatencyController& operator=(const LatencyController&) = delete;

  void on_swapchain_create(VkSwapchainCreateInfoKHR& info);
  void on_swapchain_created(VkSwapchainKHR swapchain);
  void on_swapchain_destroyed(VkSwapchainKHR swapchain);
  void set_fps_limit(double fps);

  void begin_simulation();
  void wait_frames_ahead();
  void mark_input();
  void mark_render_submit();
  std::uint64_t present_begin();
  void present_end();
  std::uint32_t presented_frame_id() const;
  bool reflex_limits_frame_rate();
  LatencyStats stats() const;
  const char* backend_name() const;
  static const char* backend_name(LatencyBackend backend);

  struct State;

 private:
  void sleep_mode_locked();
  void marker(LatencyMarkerNV marker, std::uint64_t id);
  void poll_timings();
  bool early_out() const;

  std::unique_ptr<State> state_;
  LatencyBackend backend_ = LatencyBackend::none;
  bool active_ = false;
};

void set_latency_controller(LatencyController* controller);
LatencyController* current_latency_controller();
void set_latency_fps_limit(double fps);
bool pace_at_frame_boundary();
void note_present();
bool presents_since_boundary();
void mark_frame_boundary();
bool frame_boundary_recent();
void set_gpu_queue_depth_source(int (*source)());
void set_gpu_wait_function(void (*wait)(int frames, std::uint64_t timeout_ns));

}  // namespace vexa::gfx
